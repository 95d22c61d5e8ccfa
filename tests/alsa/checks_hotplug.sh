# A sequencer client that comes and goes while a parser runs: Zindo's output
# to it by name is subscribed again when it comes back under the same client
# and port names (with a new client number), without Return.

check_a_synthesizer_that_comes_back_is_played_again() {
    aseqdump > first.txt 2>&1 &
    local dump=$!
    background "$dump"
    sleep 1
    zindo_start "nothing" "aseqdump"
    choose BlurpParser || return 1
    sleep 2
    kill "$dump"
    wait "$dump" 2> /dev/null
    wait_for "\"aseqdump:aseqdump\" has gone away" || return 1
    aseqdump > again.txt 2>&1 &
    dump=$!
    background "$dump"
    wait_for "\"aseqdump:aseqdump\" is back" || return 1
    sleep 2
    press_return
    zindo_exit
    kill "$dump"
    wait "$dump" 2> /dev/null
    [ "$(aseqdump_notes first.txt | grep -c '^on')" -gt 0 ] || fail "the first aseqdump heard no note"
    [ "$(aseqdump_notes again.txt | grep -c '^on')" -gt 0 ] || fail "aseqdump, back, heard no note"
    [ "$(count "has gone away")" -eq 1 ] || fail "the client's going said $(count "has gone away") times"
    [ "$(count "the device has gone")" -le 1 ] || fail "the notes sent meanwhile said $(count "the device has gone") times"
    return 0
}

# A synthesizer named on the command line that starts after the parser was
# chosen is played while the parser runs, with one Info line; it hears no
# release of a note it never got, and none is left sounding at the end.
check_a_synthesizer_named_late_is_played_while_the_parser_runs() {
    zindo_start "nothing" "aseqdump"
    choose BlurpParser || return 1
    wait_for "Couldn't find output \"aseqdump\"" || return 1
    aseqdump > late.txt 2>&1 3>&- &
    local dump=$!
    background "$dump"
    wait_for "\"aseqdump\" is here now: the output is \"aseqdump" || return 1
    sleep 3
    press_return
    zindo_exit
    kill "$dump"
    wait "$dump" 2> /dev/null
    [ "$(aseqdump_notes late.txt | grep -c '^on')" -gt 0 ] || fail "the late aseqdump heard no note"
    [ "$(count "is here now")" -eq 1 ] || fail "the arrival was said $(count "is here now") times"
    aseqdump_notes late.txt | awk '
        $1 == "on" && $4 > 0 { n[$2 " " $3]++; next }
        { k = $2 " " $3; if (n[k] == 0) { print "a release of " k " that never sounded"; bad = 1 } else n[k]-- }
        END { for (k in n) if (n[k] > 0) { print k " left sounding"; bad = 1 } exit bad }' > balance.txt ||
        fail "$(cat balance.txt)"
    return 0
}
