#!/usr/bin/env bash
# The fresh root takes its mirror from the host's apt sources, in either format.
set -euo pipefail
awkfile=$(dirname "$0")/../lib/apt-uri.awk
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/sources.list" <<'TXT'
# deb http://commented.example/debian bookworm main
deb-src http://source-only.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://list.example/debian bookworm main
deb http://list.example/debian-security bookworm-security main
TXT
cat >"$dir/debian.sources" <<'TXT'
Types: deb-src
URIs: http://source-only.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Enabled: no

Types: deb deb-src
# a comment inside a paragraph
URIs: http://822.example/debian http://second.example/debian
Suites: bookworm
 bookworm-updates
Components: main

Types: deb
URIs: http://822.example/debian-security
Suites: bookworm-security
Components: main
TXT
: >"$dir/empty.list"

check() {  # check SUITE EXPECTED FILES...
  local suite=$1 expected=$2 got
  shift 2
  got=$(awk -v suite="$suite" -f "$awkfile" "$@")
  [[ $got == "$expected" ]] || { echo "$suite in $*: got '$got', expected '$expected'" >&2; exit 1; }
}
check bookworm http://list.example/debian "$dir/sources.list" "$dir/debian.sources"
check bookworm-security http://list.example/debian-security "$dir/sources.list"
check bookworm http://822.example/debian "$dir/empty.list" "$dir/debian.sources"
check bookworm-updates http://822.example/debian "$dir/debian.sources"
check bookworm-security http://822.example/debian-security "$dir/debian.sources"
check trixie '' "$dir/sources.list" "$dir/debian.sources"
