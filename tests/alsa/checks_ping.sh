# The round-trip probes through a loop: Zindo's output to Midi Through, its
# input from Midi Through. Every probe must come back, numbered from 0; the
# times mean nothing in an emulated machine beyond "less than a probe period".

# ping_through_midi_through PARSER: three answered probes, nothing dropped.
ping_through_midi_through() {
    zindo_start "Midi Through" "Midi Through"
    choose "$1" || return 1
    wait_for "message: 2 time:" || return 1
    aconnect -l > clients.txt
    press_return
    zindo_exit
    run_output 1 > printed.txt
    awk '
        /^message: [0-9]+ time: [0-9]+ demimilliseconds$/ {
            if ($2 != n) { print "probe numbered " $2 " where " n " was due"; bad = 1 }
            if ($4 <= 0 || $4 >= 2000) { print "round trip of " $4 " demimilliseconds: not within one probe period"; bad = 1 }
            n++; next
        }
        { print "unexpected line: " $0; bad = 1 }
        END { if (n < 3) { print "only " n " round trips"; bad = 1 } exit bad }
    ' printed.txt > problems.txt || while IFS= read -r problem; do fail "$problem"; done < problems.txt
    [ "$(grep -c "^client [0-9]*: 'Zindo Pelkwin'" clients.txt)" -eq 1 ] ||
        fail "with an input and an output open, aconnect -l shows $(grep -c "^client [0-9]*: 'Zindo Pelkwin'" clients.txt) clients named 'Zindo Pelkwin'"
}

check_ping_parser_round_trips() { ping_through_midi_through PingParser; }

check_sysex_ping_parser_round_trips() { ping_through_midi_through SysexPingParser; }

# Zindo's own ports wired to each other with aconnect, as a user would patch
# them: probes come back; once the wire is taken away they are reported dropped,
# the numbering going on.
check_ping_parser_over_own_ports_wired_with_aconnect() {
    zindo_start "Zindo Pelkwin:in" "Zindo Pelkwin:out"
    choose PingParser || return 1
    local client
    client=$(zindo_client)
    aconnect "$client:1" "$client:0" || fail "aconnect $client:1 $client:0 failed"
    wait_for "message: 1 time:" || return 1
    aconnect -d "$client:1" "$client:0"
    wait_for "Dropped message" || return 1
    press_return
    run_output 1 > printed.txt
    awk '
        /^message: [0-9]+ time: [0-9]+ demimilliseconds$/ {
            if (dropped) { print "an answer after the wire was taken away: " $0; bad = 1 }
            if ($2 != n) { print "probe numbered " $2 " where " n " was due"; bad = 1 }
            n++; answered++; next
        }
        /^Dropped message [0-9]+$/ {
            if ($3 != n) { print "drop numbered " $3 " where " n " was due"; bad = 1 }
            n++; dropped++; next
        }
        { print "unexpected line: " $0; bad = 1 }
        END { if (answered < 2 || dropped < 1) { print answered " answered, " dropped " dropped"; bad = 1 } exit bad }
    ' printed.txt > problems.txt || while IFS= read -r problem; do fail "$problem"; done < problems.txt
}
