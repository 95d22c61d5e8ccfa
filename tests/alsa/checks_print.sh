# print_parser over ALSA: what a keyboard on VirMIDI 0-0 plays is printed line
# for line, system exclusive of several hundred bytes included (it reaches
# Zindo in 256-byte sequencer events, which the input's decoder writes into
# one receive buffer); the input closes when the parser goes and opens again
# for the next.

# cases: bytes sent | the line print_parser prints for them (a case with no
# bytes is a further line of the case before it: a clock byte inside a system
# exclusive message is a message of its own, and comes first)
print_cases() {
    cat <<'CASES'
90 3C 64|time: TTTTTTTT chan 0 note  60 on vel 100
80 3C 40|chan 0 note  60 off vel  64
9F 7F 00|time: TTTTTTTT chan F note 127 on vel   0
A2 40 20|chan 2 note  64 press    32
B0 07 64|chan 0  MASTER VOLUME AT 100.
B1 40 7F|chan 1  control change 64
C3 05|chan 3 prog   5
D4 7F|chan 4 press 127
E5 00 40|chan 5 bend 0
E6 7F 7F|chan 6 bend 8191
E7 00 00|chan 7 bend -8192
F0 43 10 4C 00 00 7E 00 F7|sysex manufacturer Yamaha: F0 43 10 4C 00 00 7E 00 F7 (9 bytes)
F0 7E 7F 06 01 F7|sysex inquiry message: F0 7E 7F 06 01 F7 (6 bytes)
SYSEX 7D 300|sysex non-commercial: F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ... (300 bytes)
F0 00 00 16 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D F7|sysex manufacturer Opcode: F0 00 00 16 01 02 03 04 05 06 07 08 09 0A 0B 0C ... (18 bytes)
F0 7D 01 F8 02 F7|TIMING CLOCK.
|sysex non-commercial: F0 7D 01 02 F7 (5 bytes)
F1 23|MTC.
F2 10 20|SONG POSITION: 4112.
F3 05|SONG SELECT: SONG #5.
F6|TUNE REQUEST.
F8|TIMING CLOCK.
FA|START.
FB|CONTINUE.
FC|STOP.
FE|ACTIVE SENSING.
FF|SYSTEM RESET.
CASES
}

# The bytes of a case, with "SYSEX ID N" spelled out.
case_bytes() {
    local word id n
    case $1 in
        SYSEX\ *) read -r word id n <<< "$1"; sysex_hex "$id" "$n" ;;
        *) echo "$1" ;;
    esac
}

check_print_parser_prints_what_arrives() {
    zindo_start "VirMIDI 0-0" "Midi Through"
    choose print_parser || return 1
    local bytes="" line
    print_cases > cases.txt   # (the guest has no /dev/fd for a process substitution)
    while IFS='|' read -r hex line; do
        bytes+=" $(case_bytes "$hex")"
        echo "$line" >> expected.txt
    done < cases.txt
    send_hex "$bytes"
    wait_for "SYSTEM RESET." || return 1
    # Two notes a second apart: their time stamps follow the clock.
    send_hex "90 40 01"
    sleep 1
    send_hex "90 41 01"
    wait_for "note  65 on vel   1" || return 1
    press_return
    printf '%s\n' "time: TTTTTTTT chan 0 note  64 on vel   1" "time: TTTTTTTT chan 0 note  65 on vel   1" >> expected.txt
    run_output 1 | mask_times > printed.txt
    expect_lines "print_parser" expected.txt printed.txt
    local first second
    first=$(run_output 1 | sed -n -E 's/^time: +([0-9A-F]+) chan 0 note  64 .*/\1/p')
    second=$(run_output 1 | sed -n -E 's/^time: +([0-9A-F]+) chan 0 note  65 .*/\1/p')
    if [ -n "$first" ] && [ -n "$second" ]; then
        local apart=$((16#$second - 16#$first))
        # 2000 demimilliseconds is the second slept; the bounds are loose on purpose.
        if [ "$apart" -lt 1000 ] || [ "$apart" -gt 40000 ]; then
            fail "notes a second apart are stamped $apart demimilliseconds apart ($first, $second)"
        fi
    fi
}

# Closing the input on Return unsubscribes it; the next run opens it again, with
# fresh receive buffers, and hears nothing of what was played in between.
check_print_parser_twice_in_one_start() {
    zindo_start "VirMIDI 0-0" "Midi Through"
    choose print_parser || return 1
    send_hex "90 3E 50 $(sysex_hex 7D 300)"
    wait_for "sysex non-commercial" || return 1
    connected 16:0 || fail "while print_parser ran, nothing was connected to VirMIDI 0-0"
    press_return
    connected 16:0 && fail "after Return, VirMIDI 0-0 is still connected: $(aconnect -l | grep -A3 "^client 16:" | grep "Connecting To:")"
    # Played while no parser runs: must not show up in the next run.
    send_hex "90 3D 01 $(sysex_hex 7D 200)"
    sleep 0.5
    choose print_parser || return 1
    send_hex "$(sysex_hex 7D 700) 90 3F 51"
    wait_for "note  63 on vel  81" || return 1
    press_return
    zindo_exit
    local sysex="sysex non-commercial: F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ..."
    printf '%s\n' "time: TTTTTTTT chan 0 note  62 on vel  80" "$sysex (300 bytes)" > expected1.txt
    printf '%s\n' "$sysex (700 bytes)" "time: TTTTTTTT chan 0 note  63 on vel  81" > expected2.txt
    run_output 1 | mask_times > printed1.txt
    run_output 2 | mask_times > printed2.txt
    expect_lines "first run" expected1.txt printed1.txt
    expect_lines "second run" expected2.txt printed2.txt
    [ "$(count "print_parser now active.")" -eq 2 ] || fail "print_parser did not become active twice"
}

# More system exclusive than the receive buffers hold (50 of 128 bytes) must be
# dropped with a warning, and the node must go on receiving.
check_print_parser_survives_oversized_sysex() {
    # A 7000-byte one arrives whole; one over the limit is dropped whole, with
    # its Warning naming its length and the limit.
    ZINDO_SYSEX_LIMIT=7000 zindo_start "VirMIDI 0-0" "Midi Through"
    choose print_parser || return 1
    send_hex "$(sysex_hex 7D 7000)"
    send_hex "$(sysex_hex 7D 7001)"
    send_hex "$(sysex_hex 7D 20) 90 3C 40"
    wait_for "note  60 on vel  64" || return 1
    press_return
    run_output 1 | mask_times > printed.txt
    grep -q "^Warning: .*a sysex message of 7001 bytes was dropped: longer than the limit of 7000 bytes" printed.txt ||
        fail "the 7001-byte system exclusive drew no warning"
    grep -v "^Warning: " printed.txt > kept.txt
    printf '%s\n' "sysex non-commercial: F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ... (7000 bytes)" \
        "sysex non-commercial: F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ... (20 bytes)" \
        "time: TTTTTTTT chan 0 note  60 on vel  64" > expected.txt
    expect_lines "after the oversized message" expected.txt kept.txt
}
