#!/usr/bin/env bash
# Parser modules end to end, as a user meets them: Zindo installed into a
# temporary prefix, modules built out of the tree with find_package(ZindoPelkwin)
# and zindo_add_parser, the program driven through its menu while modules are
# rebuilt, renamed into place and removed. Also the options and the manual.
#
#   modules_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zindo_modules_XXXXXX")
zindo_pid=
failures=0

cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$zindo_pid" ] && kill -0 "$zindo_pid" 2>/dev/null; then kill "$zindo_pid"; fi
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
count() { grep -c -F -- "$1" "$work/out" || true; }
# Waits until the output holds TEXT at least N times (default 1).
wait_for() {
  local text=$1 n=${2:-1}
  for _ in $(seq 600); do
    [ "$(count "$text")" -ge "$n" ] && return 0
    sleep 0.05
  done
  echo "timed out waiting for \"$text\" x$n; output so far:"
  tail -n 40 "$work/out"
  return 1
}
menus() { count "Please select a parser"; }
# The number the last menu shows for a parser, or nothing.
number_of() {
  awk -v name="$1" '/Please select a parser/ { delete at } $2 == name { at[name] = $1 }
                    END { if (name in at) { sub(/\./, "", at[name]); print at[name] } }' "$work/out"
}
last_menu() { awk '/Please select a parser/ { text = "" } { text = text $0 "\n" } END { printf "%s", text }' "$work/out"; }
# Sends a line and waits for the menu after it.
send_and_wait_menu() {
  local before
  before=$(menus)
  echo "$1" >&3
  wait_for "Please select a parser" $((before + 1))
}

prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  exit 1
fi
zindo="$prefix/bin/zindo"

# The options, and the manual page that says the same.
help=$("$zindo" --help)
check "--help ends with status 0 and shows the usage" grep -q "Usage: zindo \[INPUT OUTPUT\]" <<<"$help"
check "--version names the version" grep -qx "Zindo Pelkwin 1.8a" <(ZINDO_MIDI=virtual "$zindo" --version)
"$zindo" --frobnicate > "$work/unknown.out" 2> "$work/unknown.err"
check "an unknown option ends with status 2" test $? -eq 2
check "... and says which option" grep -q 'unknown option "--frobnicate"' "$work/unknown.err"
check "the manual page is installed" test -s "$prefix/share/man/man1/zindo.1"
# Every environment variable the program reads is in both (but for the
# system's own HOME and XDG_RUNTIME_DIR, which only say where folders are).
for name in $(grep -rhoE 'getenv\("[A-Z_]+"\)|"ZINDO_%s"' "$source"/{base,core,platform,midi,scheduler,timing,scores,parsers} |
              sed -E 's/getenv\("([A-Z_]+)"\)/\1/; s/"ZINDO_%s"/ZINDO_COMn/' | sort -u); do
  case $name in HOME | XDG_RUNTIME_DIR) continue ;; esac
  grep -q -- "$name" <<<"$help" || fail "--help does not mention $name"
  grep -q -F -- "$name" "$prefix/share/man/man1/zindo.1" ||
    fail "zindo(1) does not mention $name"
done
(cd "$work" && echo 0 | ZINDO_MIDI=virtual HOME="$work" "$zindo" lonely > "$work/one.out" 2>&1)
check "a single argument draws a Warning" grep -q 'Warning: one node name given ("lonely")' "$work/one.out"

# The modules, built against the installed prefix.
cp -r "$source/tests/e2e/modules" "$work/src"
cmake -S "$work/src" -B "$work/src/build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" 2>&1 &&
  cmake --build "$work/src/build" > "$work/build.log" 2>&1 ||
  { cat "$work/configure.log" "$work/build.log"; exit 1; }
cp -r "$source/examples" "$work/example"
cmake -S "$work/example" -B "$work/example/build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/example.log" 2>&1 &&
  cmake --build "$work/example/build" >> "$work/example.log" 2>&1 ||
  { cat "$work/example.log"; exit 1; }

mods="$work/mods"
mkdir -p "$mods" "$work/home"
for m in probe lingering dupe shadow; do cp "$work/src/build/$m.so" "$mods/"; done
# A module of other headers: the same module with another tag.
python3 - "$work/src/build/canary.so" "$mods/canary.so" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
at = data.index(b"zindo 1.8a headers ") + len(b"zindo 1.8a headers ")
data = data[:at] + bytes(b ^ 1 for b in data[at:at + 4]) + data[at + 4:]
open(sys.argv[2], "wb").write(data)
EOF
echo "this is not a shared library" > "$mods/junk.so"

mkfifo "$work/in"
(cd "$work" && exec env ZINDO_MIDI=virtual NO_COLOR= HOME="$work/home" ZINDO_TEST_CANARY="$work/canary-ran" \
  ZINDO_PARSER_PATH="$mods:$work/example/build::$work/no-such-folder" ASAN_OPTIONS=detect_leaks=1 \
  "$zindo" < "$work/in" > "$work/out" 2>&1) &
zindo_pid=$!
exec 3> "$work/in"

wait_for "Please select a parser" || exit 1
check "a module built out of the tree is in the menu" test -n "$(number_of probe_parser)"
check "the example built as a module is in the menu" test -n "$(number_of metronome_parser)"
check "the menu stays sorted" cmp -s <(last_menu | awk '/^\t/ && $1 != "0." { print tolower($2) }') \
  <(last_menu | awk '/^\t/ && $1 != "0." { print tolower($2) }' | LC_ALL=C sort)
check "a junk file draws one Warning" test "$(count "Warning: $mods/junk.so is not a parser module (not an ELF file)")" -eq 1
check "a module of other headers draws one Warning" \
  test "$(count "Warning: $mods/canary.so was built against other Zindo Pelkwin headers or options")" -eq 1
check "... and none of its code ran" test ! -e "$work/canary-ran"
check "a taken parser name draws one Warning" \
  test "$(count "Warning: $mods/dupe.so is not loaded: its parser name \"Print_Parser\" is taken already")" -eq 1
check "a folder of the path that is not there draws one Warning" \
  test "$(count "Warning: ZINDO_PARSER_PATH names \"$work/no-such-folder\", which is not a folder.")" -eq 1
check "the refused modules are not in the menu" test -z "$(number_of canary_parser)$(number_of Print_Parser)"

# Runs, then is rebuilt and renamed into place while the program runs.
echo "$(number_of probe_parser)" >&3
wait_for "probe_parser version 1 running" || exit 1
send_and_wait_menu ""
cmake -S "$work/src" -B "$work/src/build" -DPROBE_VERSION=2 > /dev/null 2>&1 &&
  cmake --build "$work/src/build" >> "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
cp "$work/src/build/probe.so" "$mods/.probe.so.tmp" && mv "$mods/.probe.so.tmp" "$mods/probe.so"
send_and_wait_menu 99
check "the replaced module is loaded again" test "$(count "Info: $mods/probe.so loaded again.")" -eq 1
echo "$(number_of probe_parser)" >&3
wait_for "probe_parser version 2 running" || exit 1
send_and_wait_menu ""
check "the refusals were not repeated" test "$(count "junk.so is not a parser module")$(count "no-such-folder")" = 11

# A function named as one of the program's: the module's own runs.
echo "$(number_of shadow_parser)" >&3
wait_for "the module's own ping ran" || exit 1
send_and_wait_menu ""

# Removed while its parser's task is pending: the parser leaves the menu, the
# task runs on in the old code, which is unloaded once the task has ended.
echo "$(number_of lingering_parser)" >&3
wait_for "lingering tick 2" || exit 1
send_and_wait_menu ""
rm "$mods/lingering.so"
send_and_wait_menu 99
check "a removed module leaves the menu" test -z "$(number_of lingering_parser)"
# The private copy is a memory file (mapped as /memfd:lingering.so) where the
# system lets code run from one, otherwise a file in a private folder.
copy=$(awk '/-lingering\.so$/ { print $NF; exit }' "/proc/$zindo_pid/maps")
in_memory=$(grep -c -F '/memfd:lingering.so' "/proc/$zindo_pid/maps")
check "its code stays while its task is pending" test -n "$copy" -o "$in_memory" -gt 0
wait_for "lingering tick 40" || exit 1
send_and_wait_menu 99
check "its code is unloaded once the task has ended" \
  bash -c "! grep -q -E -- '(-|/memfd:)lingering\.so' /proc/$zindo_pid/maps"
[ -z "$copy" ] || check "its private copy is deleted" test ! -e "$copy"

echo 0 >&3
exec 3>&-
# The Debian package: the same files, with the libraries declared.
if cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" > "$work/cpack.log" 2>&1; then
  deb=$(ls "$work"/deb/*.deb | head -n 1)
  check "the package holds the program, the headers and the CMake package" \
    bash -c "dpkg-deb -c '$deb' | grep -q './usr/bin/zindo$' && dpkg-deb -c '$deb' | grep -q './usr/include/zindo/core/parser.h$' &&
             dpkg-deb -c '$deb' | grep -q './usr/lib/cmake/ZindoPelkwin/ZindoPelkwinConfig.cmake$'"
  check "the package declares ALSA and JACK" bash -c "dpkg-deb -f '$deb' Depends | grep -q libasound2 &&
                                                      dpkg-deb -f '$deb' Depends | grep -q libjack"
  check "the package recommends a General MIDI SoundFont" \
    bash -c "dpkg-deb -f '$deb' Recommends | grep -q -F 'timgm6mb-soundfont | fluid-soundfont-gm'"
  dpkg-deb -x "$deb" "$work/deb/files"
  check "the packaged program is stripped" bash -c "! readelf -S '$work/deb/files/usr/bin/zindo' | grep -q '\.symtab'"
else
  fail "cpack -G DEB"; cat "$work/cpack.log"
fi
wait "$zindo_pid"
status=$?
zindo_pid=
check "the program ends with status 0" test "$status" -eq 0
check "no sanitizer report" bash -c "! grep -q -E 'AddressSanitizer|LeakSanitizer|runtime error' '$work/out'"
[ -z "$copy" ] || check "the folder of private copies is removed" test ! -e "$(dirname "$copy")"

# Modules that crash: in their static constructors as they are loaded, and in
# a task of their parser. One line says whose code it was, the run's log entry
# says it too, and the program ends by the signal.
crash_run() {  # crash_run MODULE INPUT: the program's exit status; output and log in $work/crash-MODULE
  local dir="$work/crash-$1"
  mkdir -p "$dir/mods"
  cp "$work/src/build/$1.so" "$dir/mods/"
  (cd "$dir" && ulimit -c 0 && printf "$2" | env ZINDO_MIDI=virtual NO_COLOR= HOME="$work/home" \
    ZINDO_PARSER_PATH="$dir/mods" "$zindo" > "$dir/out" 2>&1)
}
crash_run crash_load '0\n'
check "a crash in a module's constructor ends the program by SIGSEGV" test $? -eq $((128 + 11))
check "... and one line names the module" test "$(grep -c -F "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) while loading the parser module $work/crash-crash_load/mods/crash_load.so (in its static constructors), with no parser running." "$work/crash-crash_load/out")" -eq 1
# The task's module loads: its parser's number, from the menu of a run that ends at once.
crash_run crash_task '0\n'
task_number=$(awk '$2 == "crash_task_parser" { sub(/\./, "", $1); print $1; exit }' "$work/crash-crash_task/out")
rm -f "$work/crash-crash_task/Zindo.log"
crash_run crash_task "$task_number\\n"
check "a crash in a module's task ends the program by SIGSEGV" test $? -eq $((128 + 11))
check "... and one line names the module and the parser" test "$(grep -c -F "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) in the code of the parser module $work/crash-crash_task/mods/crash_task.so, while crash_task_parser ran." "$work/crash-crash_task/out")" -eq 1
check "... and so does the run's log entry" grep -q -F "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) in the code of the parser module" "$work/crash-crash_task/Zindo.log"
check "... which is a whole entry" grep -q -E '^Zindo Pelkwin 1\.8a running crash_task_parser$' "$work/crash-crash_task/Zindo.log"
# A crash in the parser's constructor, as it starts: the run's log entry is
# written with the line, as for a crash later in the run.
crash_run crash_start '0\n'
start_number=$(awk '$2 == "crash_start_parser" { sub(/\./, "", $1); print $1; exit }' "$work/crash-crash_start/out")
rm -f "$work/crash-crash_start/Zindo.log"
crash_run crash_start "$start_number\\n"
check "a crash in a parser's constructor ends the program by SIGSEGV" test $? -eq $((128 + 11))
check "... and one line names the module and the parser" test "$(grep -c -F "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) in the code of the parser module $work/crash-crash_start/mods/crash_start.so, while crash_start_parser ran." "$work/crash-crash_start/out")" -eq 1
check "... and so does the run's log entry" grep -q -F "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) in the code of the parser module $work/crash-crash_start/mods/crash_start.so, while crash_start_parser ran." "$work/crash-crash_start/Zindo.log"
check "... which is a whole entry" grep -q -E '^Zindo Pelkwin 1\.8a running crash_start_parser$' "$work/crash-crash_start/Zindo.log"
for m in crash_load crash_task crash_start; do
  [ "$failures" -ne 0 ] && { echo "---- $m"; cat "$work/crash-$m/out"; }
done

if [ "$failures" -ne 0 ]; then
  echo "---- program output"
  cat "$work/out"
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
