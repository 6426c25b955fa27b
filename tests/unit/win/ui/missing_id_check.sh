#!/bin/sh
# The template generator's ids: a source using an id the templates define compiles, one using an id
# they lack does not, and malformed templates (unknown style, repeated id, a name with two numbers)
# fail the generator. Arguments: python, source folder, C++ compiler, work folder.
python=$1 src=$2 cxx=$3 work=$4
rm -rf "$work" && mkdir -p "$work/res" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
"$python" "$src/res/make_dialogs.py" --header "$work/res/dialogs.h" --source "$work/dialogs.cpp" \
  "$src/tests/fixtures/dialogs/controls.json" || fail "the fixture does not generate"
printf '#include "res/dialogs.h"\nstatic_assert(IDD_CONTROLS_TEST == 900 && IDC_NAME == 1001 && ID_TEST_OPEN == 40001);\n' > "$work/uses.cpp"
"$cxx" -std=c++20 -fsyntax-only -I"$src" -I"$work" "$work/uses.cpp" || fail "a defined id does not compile"
printf '#include "res/dialogs.h"\nunsigned id = IDD_NOT_IN_THE_TEMPLATES;\n' > "$work/missing.cpp"
if "$cxx" -std=c++20 -fsyntax-only -I"$src" -I"$work" "$work/missing.cpp" 2>"$work/missing.log"; then
  fail "a missing dialog id compiled"
fi
grep -q IDD_NOT_IN_THE_TEMPLATES "$work/missing.log" || fail "the compiler did not name the missing id"
bad() {
  printf '%s' "$2" > "$work/bad.json"
  if "$python" "$src/res/make_dialogs.py" --header "$work/bad.h" --source "$work/bad.cpp" "$work/bad.json" 2>"$work/bad.log"; then
    fail "$1 was accepted"
  fi
  grep -q "$3" "$work/bad.log" || { cat "$work/bad.log"; fail "$1: the error does not say $3"; }
}
bad "an unknown style" '{"dialogs":[{"name":"IDD_A","id":5,"rect":[0,0,1,1],"style":["WS_NOPE"]}]}' "unknown style 'WS_NOPE'"
bad "a repeated control id" '{"dialogs":[{"name":"IDD_A","id":5,"rect":[0,0,1,1],"controls":[
  {"kind":"LTEXT","name":"IDC_A","id":7,"rect":[0,0,1,1]},{"kind":"LTEXT","name":"IDC_B","id":7,"rect":[0,0,1,1]}]}]}' "id 7 repeated"
bad "a name with two numbers" '{"dialogs":[{"name":"IDD_A","id":5,"rect":[0,0,1,1],"controls":[
  {"kind":"LTEXT","name":"IDC_A","id":7,"rect":[0,0,1,1]}]},{"name":"IDD_B","id":6,"rect":[0,0,1,1],"controls":[
  {"kind":"LTEXT","name":"IDC_A","id":8,"rect":[0,0,1,1]}]}]}' "IDC_A is 8 here but 7"
bad "an unknown kind" '{"dialogs":[{"name":"IDD_A","id":5,"rect":[0,0,1,1],"controls":[{"kind":"SLIDER","rect":[0,0,1,1]}]}]}' "kind is one of"
bad "a half-translated text" '{"dialogs":[{"name":"IDD_A","id":5,"rect":[0,0,1,1],"caption":{"en":"A"}}]}' "a text is a string"
echo "template ids ok"
