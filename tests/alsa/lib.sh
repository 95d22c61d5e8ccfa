# Helpers for the checks that run inside the ALSA guest (sourced by guest.sh
# for every check, in a fresh shell and a fresh scratch directory): a Zindo whose
# menu is fed through a fifo, waits on its output, the guest's own ALSA tools
# (amidi, aseqdump, aconnect) as the peers that play and record.
#
# Peers: writing raw bytes to the rawmidi device hw:0,0 of the virtual card makes
# them come out of sequencer port 16:0 ("VirMIDI 0-0") as events, the way a
# keyboard's bytes reach the sequencer (system exclusive arrives in 256-byte
# pieces); Midi Through (14:0) sends back out whatever is sent to it.

: "${ZINDO:?ZINDO must name the binary}"
export ZINDO_MIDI=alsa
# No colour codes, whatever the guest's terminal says.
export TERM=dumb
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# guest.sh gives every check a fresh directory; Zindo.log lands there too.
scratch=${CHECK_DIR:-$(mktemp -d /tmp/check.XXXXXX)}
mkdir -p "$scratch" && cd "$scratch" || exit 1
failures=0
zindo_pid=""
# Emulated and slow: every wait is generous; none is a measurement.
wait_limit=40

fail() {
    echo "    $*"
    failures=$((failures + 1))
}

# Ends a check: its status, and what Zindo printed when something went wrong.
finish() {
    [ -n "$zindo_pid" ] && zindo_exit
    if [ "$failures" -ne 0 ]; then
        if [ -s out.txt ]; then
            echo "    --- standard output (last 40 lines):"
            tail -n 40 out.txt | sed 's/^/    | /'
        fi
        if [ -s err.txt ]; then
            echo "    --- standard error (first 40 lines):"
            head -n 40 err.txt | sed 's/^/    | /'
        fi
    fi
    [ "$failures" -eq 0 ]
}

# zindo_start [INPUT_NAME OUTPUT_NAME]: starts the program on the fifo.
zindo_start() {
    rm -f menu.fifo out.txt err.txt
    mkfifo menu.fifo
    "$ZINDO" "$@" < menu.fifo > out.txt 2> err.txt &
    zindo_pid=$!
    background "$zindo_pid"
    exec 3> menu.fifo
}

# background PID: notes a process this check started, for guest.sh to end
# should the check overrun its bound.
background() { echo "$1" >> pids; }

type_line() { printf '%s\n' "$1" >&3; }

# count TEXT: how many lines of the output hold TEXT.
count() { grep -cF -- "$1" out.txt 2> /dev/null; }

# wait_for TEXT [TIMES [FILE]]: until FILE (the output) holds TEXT on at least TIMES lines.
wait_for() {
    local text=$1 times=${2:-1} file=${3:-out.txt} deadline=$((SECONDS + wait_limit))
    while [ "$(grep -cF -- "$text" "$file" 2> /dev/null || true)" -lt "$times" ]; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            fail "gave up waiting for \"$text\" (${times}x) in $file"
            return 1
        fi
        if [ -n "$zindo_pid" ] && ! kill -0 "$zindo_pid" 2> /dev/null; then
            fail "Zindo ended while we waited for \"$text\""
            return 1
        fi
        sleep 0.1
    done
}

# connected CLIENT:PORT: whether aconnect -l shows a subscriber of that port.
connected() {
    aconnect -l | awk -v c="${1%%:*}" -v p="${1##*:}" '
        /^client / { client = $2; sub(/:$/, "", client); port = -1; next }
        /^ +[0-9]+ \047/ { port = $1; next }
        client == c && port == p && /Connecting To:/ { found = 1 }
        END { exit !found }'
}

# wait_connected CLIENT:PORT: until the port has a subscriber (aseqdump says
# nothing until its first event).
wait_connected() {
    local deadline=$((SECONDS + wait_limit))
    until connected "$1"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            fail "gave up waiting for a connection from $1"
            return 1
        fi
        sleep 0.1
    done
}

# menu_number NAME: the parser's number as the menu shows it.
menu_number() {
    sed -n "s/^\t *\([0-9][0-9]*\)\. $1\$/\1/p" out.txt | head -n 1
}

# choose NAME: picks the parser by its number in the menu and waits until it runs.
choose() {
    local runs number
    wait_for "	 0. exit" || return 1
    number=$(menu_number "$1")
    if [ -z "$number" ]; then
        fail "the menu lists no parser named $1"
        return 1
    fi
    runs=$(count "To choose a new parser, press return.")
    type_line "$number"
    wait_for "To choose a new parser, press return." $((runs + 1))
}

# press_return: removes the parser and waits for the menu.
press_return() {
    local menus
    menus=$(count "	 0. exit")
    type_line ""
    wait_for "	 0. exit" $((menus + 1))
}

# zindo_exit: chooses 0, waits for the end; the program must end with status 0
# and nothing on standard error.
zindo_exit() {
    local pid=$zindo_pid status deadline=$((SECONDS + wait_limit))
    zindo_pid=""
    type_line 0 2> /dev/null
    exec 3>&-
    while kill -0 "$pid" 2> /dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            fail "Zindo did not end after 0 was chosen"
            kill -9 "$pid" 2> /dev/null
            break
        fi
        sleep 0.1
    done
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "Zindo ended with status $status"
    [ -s err.txt ] && fail "Zindo wrote to standard error"
    return 0
}

# run_output K: what the K-th parser run printed, from the line after the
# menu's "To choose a new parser" prompt to the next menu.
run_output() {
    awk -v k="$1" '
        /^To choose a new parser, press return\.$/ { run++; inside = (run == k); next }
        /^Please select a parser by choosing a number from below:$/ { inside = 0 }
        inside' out.txt | sed -e '$ { /^$/ d }'
}

# The time field of note-on lines varies: replace it so lines compare exactly.
mask_times() { sed -E 's/^time: [ 0-9A-F]{8} /time: TTTTTTTT /'; }

# expect_lines NAME EXPECTED_FILE ACTUAL_FILE: the two must be equal, line for line.
expect_lines() {
    if ! diff -u "$2" "$3" > "$1.diff"; then
        fail "$1: printed lines differ from the expected ones (- expected, + printed):"
        sed -n '3,$ p' "$1.diff" | head -n 60 | sed 's/^/      /'
    fi
}

# send_hex HEX...: plays raw bytes into sequencer port 16:0 (VirMIDI 0-0).
send_hex() { amidi -p hw:0,0 -S "$*"; }

# sysex_hex ID N: a system-exclusive message F0 ID ... F7 of N bytes in all; its
# data count up from 00 (mod 128), so a lost or repeated piece shows.
sysex_hex() {
    local i data=()
    for ((i = 0; i < $2 - 3; i++)); do data+=($((i % 128))); done
    # One printf for all: a subshell per byte costs seconds in the guest.
    printf 'F0 %s' "$1"
    [ ${#data[@]} -eq 0 ] || printf ' %02X' "${data[@]}"
    echo " F7"
}

# The sequencer client number of Zindo's client, from aconnect -l.
zindo_client() {
    aconnect -l | sed -n "s/^client \([0-9][0-9]*\): 'Zindo Pelkwin' .*/\1/p" | head -n 1
}

# port_names LIST_OPTION: the port names of other clients (not System, not
# Zindo), as aconnect -i (readable) or -o (writable) shows them, trailing blanks cut.
port_names() {
    aconnect "$1" | awk '
        /^client / { client = $0; sub(/^client [0-9]+: \047/, "", client); sub(/\047.*/, "", client); next }
        client != "System" && client != "Zindo Pelkwin" && /^ +[0-9]+ \047/ {
            name = $0; sub(/^ +[0-9]+ \047/, "", name); sub(/\047$/, "", name); sub(/ +$/, "", name); print name
        }'
}

# aseqdump_notes FILE: "on|off CHANNEL KEY VELOCITY" per note event aseqdump
# recorded. It shows a note on of velocity 0 as "Note off" without a velocity.
aseqdump_notes() {
    sed -n -E 's/^ *[0-9]+:[0-9]+ +Note (on|off) +([0-9]+), note ([0-9]+)(, velocity ([0-9]+))?$/\1 \2 \3 \5/p' "$1" |
        awk '{ print $1, $2, $3, ($4 == "" ? 0 : $4) }'
}

# node_section HEADING: the names listed under the heading, two-space indent
# cut. The parser lists them as it is built, before the menu's prompt.
node_section() {
    awk -v heading="$1" '
        $0 == heading { inside = 1; next }
        inside && /^$/ { exit }
        inside { sub(/^  /, ""); print }' out.txt
}
