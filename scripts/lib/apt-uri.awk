# Prints the first archive address this machine's apt takes packages of one
# suite from, so that a fresh root uses the same mirror as its host:
#   awk -v suite=bookworm -f apt-uri.awk /etc/apt/sources.list /etc/apt/sources.list.d/*
# Reads both the one-line format ("deb [options] URI SUITE COMPONENTS...") and
# deb822 paragraphs (Types, URIs, Suites, Enabled). Source-only entries and
# disabled paragraphs do not count. Prints nothing when no entry matches.
function flush(   n, i, u, s, t) {
  if (found || !("uris" in p) || p["enabled"] == "no") { delete p; return }
  t = " " p["types"] " "
  if (t !~ / deb /) { delete p; return }
  n = split(p["suites"], s, /[ \t]+/)
  for (i = 1; i <= n; i++) if (s[i] == suite) { split(p["uris"], u, /[ \t]+/); found = u[1] }
  delete p
}
FNR == 1 { flush(); deb822 = (FILENAME ~ /\.sources$/) }
/^[ \t]*#/ { next }
deb822 && /^[ \t]*$/ { flush(); next }
deb822 && match($0, /^[A-Za-z-]+:/) {
  key = tolower(substr($0, 1, RLENGTH - 1)); value = substr($0, RLENGTH + 1)
  sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
  p[key] = value
  next
}
deb822 && /^[ \t]/ { if (key != "") { v = $0; sub(/^[ \t]+/, "", v); p[key] = p[key] " " v }; next }
!deb822 && $1 == "deb" && !found {
  i = 2
  if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
  if ($(i + 1) == suite) found = $i
}
END { flush(); if (found != "") print found }
