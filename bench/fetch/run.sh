#!/bin/bash
# Figures of the fetch library, each against a reference in the same run:
#   sha256_file on a 2 GiB file    vs  openssl dgst -sha256 on the same file
#   a 2 GiB download (HTTPS, loopback) vs curl fetching the same URL
# plus the download's peak resident memory (getrusage ru_maxrss of the whole
# process, as /usr/bin/time -v reports it).
#
#   bench/fetch/run.sh BUILD_DIR [ROUNDS=5] [SIZE=2G]
#
# The source file is sparse (no disk space, read from the page cache); both
# downloads write to tmpfs (/dev/shm) so neither waits on the disk. All files
# are deleted at the end.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [ROUNDS] [SIZE]}" && pwd)
rounds=${2:-5}
size=${3:-2G}

work=$(mktemp -d /tmp/velmora-fetch-bench.XXXXXX)
out=$(mktemp -d /dev/shm/velmora-fetch-bench.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work" "$out"
}
trap cleanup EXIT

truncate -s "$size" "$work/big.bin"
bytes=$(stat -c %s "$work/big.bin")
sha=$(openssl dgst -sha256 -r "$work/big.bin" | cut -d' ' -f1)
sh "$build/tests-bin/make-test-ca.sh" "$work/tls"
"$build/tests-bin/fetch_test_server" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
  --port 0 --port-file "$work/port" --serve "big.bin=$work/big.bin" >/dev/null &
server_pid=$!
for _ in $(seq 100); do [[ -f $work/port ]] && break; sleep 0.05; done
url="https://127.0.0.1:$(cat "$work/port")/bench/big.bin"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f\n", b - a}'; }
calc() { awk "BEGIN {printf \"%.6f\", $1}"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

: >"$work/ssl" >"$work/hash" >"$work/curl" >"$work/transfer" >"$work/total" >"$work/rss"
for round in $(seq "$rounds"); do
  # Alternate which side goes first, so neither always gets the warmer cache.
  for side in $( ((round % 2)) && echo "ref ours" || echo "ours ref"); do
    if [[ $side == ref ]]; then
      t0=$(now); openssl dgst -sha256 "$work/big.bin" >/dev/null; t1=$(now)
      elapsed "$t0" "$t1" >>"$work/ssl"
      curl -s --cacert "$work/tls/ca.pem" -o "$out/curl.bin" -w '%{time_total}\n' "$url" >>"$work/curl"
      rm -f "$out/curl.bin"
    else
      "$build/bench-bin/fetch_hash_bench" "$work/big.bin" | sed -n 's/^seconds=\([0-9.]*\).*/\1/p' >>"$work/hash"
      "$build/bench-bin/fetch_download_bench" "$url" "$out/ours.bin" "$sha" \
        "$bytes" "$work/tls/ca.pem" >"$work/line"
      sed -n 's/^transfer=\([0-9.]*\) .*/\1/p' "$work/line" >>"$work/transfer"
      sed -n 's/.*total=\([0-9.]*\) .*/\1/p' "$work/line" >>"$work/total"
      sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$work/line" >>"$work/rss"
      rm -f "$out/ours.bin"
    fi
  done
done

gib=$(calc "$bytes / 1073741824")
ssl=$(median <"$work/ssl"); hash=$(median <"$work/hash")
curl_s=$(median <"$work/curl"); transfer=$(median <"$work/transfer"); total=$(median <"$work/total")
rss=$(sort -n "$work/rss" | tail -1)
printf 'rounds=%s size=%s bytes\n' "$rounds" "$bytes"
printf 'sha256: openssl dgst %.3f s (%.2f GiB/s), sha256_file %.3f s (%.2f GiB/s), ratio %.3f\n' \
  "$ssl" "$(calc "$gib / $ssl")" "$hash" "$(calc "$gib / $hash")" "$(calc "$ssl / $hash")"
printf 'download: curl %.3f s (%.2f GiB/s), fetch transfer %.3f s (%.2f GiB/s), ratio %.3f\n' \
  "$curl_s" "$(calc "$gib / $curl_s")" "$transfer" "$(calc "$gib / $transfer")" \
  "$(calc "$curl_s / $transfer")"
printf 'download with verification: fetch total %.3f s, ratio to curl alone %.3f\n' "$total" "$(calc "$curl_s / $total")"
printf 'peak RSS of the download (max over rounds): %s KiB (%.1f MB)\n' "$rss" "$(calc "$rss * 1024 / 1000000")"
