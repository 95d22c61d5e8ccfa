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
