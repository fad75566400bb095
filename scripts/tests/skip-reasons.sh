#!/usr/bin/env bash
# scripts/test names the reason of every skip, whichever way the test said it.
set -euo pipefail
reasons=$(dirname "$0")/../lib/skip-reasons.awk
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/console" <<'TXT'
  1/5 Test  #1: e2e.pages.setup-failures .........***Skipped   0.20 sec
  2/5 Test  #2: ShippedEngine.RealReply ..........***Skipped   0.00 sec
  3/5 Test  #3: pages.layout .......................***Skipped   0.10 sec
  4/5 Test  #4: quiet ............................***Skipped   0.00 sec
  5/5 Test  #5: passing ..........................   Passed    0.01 sec
TXT
cat >"$dir/last" <<'TXT'
1/5 Testing: e2e.pages.setup-failures
1/5 Test: e2e.pages.setup-failures
Output:
----------------------------------------------------------
ok 1 - with too little disk space # SKIP making a small volume needs permission to mount
ok 2 - another
<end of output>
2/5 Test: ShippedEngine.RealReply
Output:
----------------------------------------------------------
/src/shipped_engine_test.cpp:25: Skipped
this build has no engine at /x/llama-server

[  SKIPPED ] ShippedEngine.RealReply (0 ms)
<end of output>
3/5 Test: pages.layout
Output:
----------------------------------------------------------
﹣ renders the picker (1.2ms) # no display here
﹣ renders the picker (1.2ms) # no display here
<end of output>
4/5 Test: quiet
Output:
----------------------------------------------------------
<end of output>
5/5 Test: passing
Output:
----------------------------------------------------------
ok 1 - x # SKIP not a skipped test
<end of output>
TXT

expected='e2e.pages.setup-failures skipped: making a small volume needs permission to mount
ShippedEngine.RealReply skipped: this build has no engine at /x/llama-server
pages.layout skipped: no display here
quiet skipped without saying why'
got=$(awk -f "$reasons" "$dir/console" "$dir/last")
if [[ $got != "$expected" ]]; then
  printf 'got:\n%s\nexpected:\n%s\n' "$got" "$expected" >&2
  exit 1
fi
