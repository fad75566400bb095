#!/usr/bin/env bash
# Seconds from spawn until llama-server's /health answers 200, as the
# application waits for it, at the application's launch line plus EXTRA:
#   bench/engine-server/ready.sh BUILD_DIR MODEL [EXTRA...]
# Run it under taskset for the cores the engine may use (-t 2 here).
set -euo pipefail
build=$(cd "$1" && pwd)
model=$2
shift 2
port=$((20000 + RANDOM % 20000))
cd "$build/Frameworks"
start=$(date +%s.%N)
LLAMA_API_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n') LLAMA_ARG_HOST=127.0.0.1 LLAMA_ARG_PORT=$port \
  ../bin/llama-server --model "$model" --offline --jinja --reasoning-format none --load-mode none --no-webui \
  --no-mmproj --log-disable -fit off -c 16384 -np 1 -t 2 "$@" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
# Bounded: a model that never loads ends the script after ten minutes.
for _ in $(seq 12000); do
  if [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health" 2>/dev/null) == 200 ]]; then
    end=$(date +%s.%N)
    echo "${*:-app} $(echo "$end - $start" | bc)"
    exit 0
  fi
  kill -0 $pid 2>/dev/null || { echo "engine exited" >&2; exit 1; }
  sleep 0.05
done
echo "not ready within ten minutes" >&2
exit 1
