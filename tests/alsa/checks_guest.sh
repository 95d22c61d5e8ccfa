# The guest and its tools, before Zindo is judged by them: bytes written to the
# virtual card come out of VirMIDI 0-0 as events, system exclusive included, and
# Midi Through passes on what it is sent. A failure here is the test bed's.

check_guest_peers_carry_midi() {
    aseqdump -p 16:0 > virmidi.txt 2>&1 &
    background $!
    local virmidi=$!
    aseqdump -p 14:0 > through.txt 2>&1 &
    background $!
    local through=$!
    wait_connected 16:0 && wait_connected 14:0
    send_hex "90 3C 64 $(sysex_hex 7D 300)"
    aconnect 16:0 14:0 && send_hex "C3 05" && aconnect -d 16:0 14:0
    wait_for "Program change" 1 through.txt
    sleep 0.3
    kill "$virmidi" "$through"
    wait "$virmidi" "$through" 2> /dev/null
    grep -q "Note on                 0, note 60, velocity 100" virmidi.txt ||
        fail "VirMIDI 0-0 did not deliver the note on"
    [ "$(grep -c "System exclusive" virmidi.txt)" -ge 2 ] ||
        fail "a 300-byte system exclusive did not arrive (in pieces) from VirMIDI 0-0"
    grep -q "Program change          3, program 5" through.txt ||
        fail "Midi Through did not pass on a program change"
}

# The device layer's tests of long sends over the sequencer (devices_tests,
# AlsaLongSend): dumps out and back through Midi Through, short messages
# behind a dump, and dumps to a peer that goes and comes back.
check_long_sends_through_the_sequencer() {
    local tests
    tests=$(dirname "$ZINDO")/devices_tests
    if [ ! -x "$tests" ]; then
        echo "    skipped: devices_tests was not built"
        return 0
    fi
    "$tests" --gtest_filter='AlsaLongSend.*' > gtest.txt 2>&1 || {
        fail "AlsaLongSend failed:"
        grep -v '^\[ *\(RUN\|OK\) ' gtest.txt | head -40 | sed 's/^/    | /'
        return 1
    }
    if grep -q '^\[  SKIPPED \]' gtest.txt; then fail "AlsaLongSend skipped: $(grep -m1 -A1 'Skipped' gtest.txt)"; fi
    return 0
}
