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
            # A round trip under half a millisecond reads as 0.
            if ($4 < 0 || $4 >= 2000) { print "round trip of " $4 " demimilliseconds: not within one probe period"; bad = 1 }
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

# LatencyParser through Midi Through: its answers carry the sequencer's own
# time stamps (the real-time queue of Zindo's input port), so each round trip
# is positive, well under a probe period, and to the microsecond; the summary
# comes when it is removed.
check_latency_parser_round_trips_over_midi_through() {
    zindo_start "Midi Through" "Midi Through"
    choose LatencyParser || return 1
    wait_for "round trip 5: " || return 1
    cat /proc/asound/seq/queues > queues.txt 2>&1
    press_return
    zindo_exit
    run_output 1 > printed.txt
    awk '
        /^round trip [0-9]+: [0-9]+\.[0-9][0-9][0-9] ms$/ {
            sub(/:$/, "", $3)
            # The output of a run starts after "To choose a new parser": the
            # first probes may be before it.
            if (n == 0) first = $3 - 1
            if ($3 != first + n + 1) { print "probe numbered " $3 " where " first + n + 1 " was due"; bad = 1 }
            if ($4 <= 0 || $4 >= 100) { print "round trip of " $4 " ms: not within one probe period"; bad = 1 }
            n++; next
        }
        /^round trips: [0-9]+ answered, 0 lost; min .* jitter [0-9.]+ ms$/ { summary++; next }
        /^Info: LatencyParser wrote [0-9]+ probes to .*\/latency-[0-9]+-[0-9]+\.csv$/ { csv++; next }
        { print "unexpected line: " $0; bad = 1 }
        END {
            if (csv != 1) { print csv + 0 " lines naming the round trips file"; bad = 1 }
            if (first + n < 5) { print "only " first + n " round trips"; bad = 1 }
            if (summary != 1) { print summary + 0 " summary lines"; bad = 1 }
            exit bad
        }
    ' printed.txt > problems.txt || while IFS= read -r problem; do fail "$problem"; done < problems.txt
    grep -q 'Zindo Pelkwin stamps' queues.txt && grep -qi 'timer state *: *running' queues.txt ||
        fail "no running queue \"Zindo Pelkwin stamps\" in /proc/asound/seq/queues: $(cat queues.txt)"
}
