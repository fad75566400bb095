# Prints why each skipped test skipped: "NAME skipped: REASON", one line per
# reason. Reads CTest's console output first (which tests skipped) and then
# its Testing/Temporary/LastTest.log (what each test printed), as
#   awk -f skip-reasons.awk CONSOLE LastTest.log
# A skip says why in node's TAP ("ok 1 - name # SKIP why"), in the report
# node prints on a terminal ("﹣ name (1ms) # why") or in GoogleTest ("file:12: Skipped" and
# the message on the next line). A skip that says nothing is named as such.
FNR == NR {
  if (match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /)) {
    rest = substr($0, RLENGTH + 1)
    name = rest; sub(/ .*/, "", name)
    if (rest ~ /\*\*\*Skipped/) { skipped[name] = 1; order[++count] = name }
  }
  next
}
match($0, /^[0-9]+\/[0-9]+ Test: /) { current = substr($0, RLENGTH + 1); gtest = 0; next }
!(current in skipped) { next }
gtest { add(current, $0); gtest = 0; next }
/: Skipped$/ { gtest = 1; next }
match($0, /# SKIP /) { add(current, substr($0, RSTART + RLENGTH)); next }
/^ *﹣ .* # / { line = $0; sub(/.* # /, "", line); add(current, line); next }
function add(test, why) {
  sub(/^ +/, "", why); sub(/ +$/, "", why)
  if (why == "" || (test SUBSEP why) in seen) return
  seen[test SUBSEP why] = 1
  reasons[test] = reasons[test] (reasons[test] == "" ? "" : "\n") test " skipped: " why
}
END {
  for (i = 1; i <= count; i++)
    print (order[i] in reasons) ? reasons[order[i]] : order[i] " skipped without saying why"
}
