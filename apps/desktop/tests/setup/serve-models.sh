#!/bin/sh
# Serves the two test models to the programs built with the test catalogue
# (the setup tests and the offline demo bin/velmora-demo), the way the
# hosting service does: the hub address answers with a redirect to the
# delivery path, which honours ranges.
#
#   apps/desktop/tests/setup/serve-models.sh BUILD_DIR [QUERY]
#
# QUERY changes how the delivery path behaves, for example
# "stall_at=600000&stall_ms=3000" to pause once mid-download so the progress
# can be watched (see libs/fetch/tests/server/README.md). Runs in the
# foreground until stopped. Holds the build folder's server lock, so the
# setup tests of that build wait while it runs.
set -eu
build=$(cd "${1:?usage: serve-models.sh BUILD_DIR [QUERY]}" && pwd)
query=${2:-x=1}
port=$(sed -n 's/^VELMORA_TEST_PORT:STRING=//p' "$build/CMakeCache.txt")
ca=$(sed -n 's/^VELMORA_TEST_CA:FILEPATH=//p' "$build/CMakeCache.txt")
models=$(sed -n 's/^VELMORA_TEST_MODELS:PATH=//p' "$build/CMakeCache.txt")
tls=$(dirname "$ca")
mkdir -p "$tls"
if [ ! -f "$tls/server.key" ] || [ -n "$(find "$ca" -mmin +1440 2>/dev/null)" ]; then
  sh "$build/tests-bin/make-test-ca.sh" "$tls"
fi
echo "serving the test models on https://127.0.0.1:$port/ (trusting $ca)"
# The server keeps descriptor 9, and with it the lock, until it ends.
exec 9>"$tls/server.lock"
flock 9
exec "$build/tests-bin/fetch_test_server" \
  --cert "$tls/server.pem" --key "$tls/server.key" --port "$port" \
  --serve "stories=$models/stories260K.gguf" \
  --serve "tiny-random=$models/llama-2-tiny-random.gguf" \
  --redirect "/velmora-test/stories/=/cdn/stories?$query&file=" \
  --redirect "/velmora-test/tiny-random/=/cdn/tiny-random?$query&file="
