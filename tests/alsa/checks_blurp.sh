# BlurpParser heard where it sends: its output node Midi Through passes the
# notes on to aseqdump. Each burst is the keys 60 to 72 on channel 0 at
# velocity 64, rising, each released after it began, none left sounding.

check_blurp_parser_heard_on_midi_through() {
    aseqdump -p 14:0 > dump.txt 2>&1 &
    background $!
    local dump=$!
    wait_connected 14 || return 1
    zindo_start "Midi Through" "Midi Through"
    choose BlurpParser || return 1
    # A whole burst, releases included; then the parser goes and the program
    # waits for the releases that are still due.
    wait_for "Note off                0, note 72" 1 dump.txt || return 1
    press_return
    sleep 1
    zindo_exit
    sleep 0.3
    kill "$dump"
    wait "$dump" 2> /dev/null
    aseqdump_notes dump.txt > notes.txt
    grep -v -E "^ *[0-9]+:[0-9]+ +Note (on|off) " dump.txt | grep -E "^ *[0-9]+:[0-9]+ " > others.txt
    [ -s others.txt ] && fail "other events than notes were sent: $(head -n 1 others.txt)"
    awk '
        { key = $3; release = ($1 == "off" || $4 == 0) }
        $2 != 0 { print "a note on channel " $2; bad = 1 }
        !release && $4 != 64 { print "key " key " began with velocity " $4; bad = 1 }
        !release { if (key != 60 + ons % 13) { print "key " key " began where " 60 + ons % 13 " was due"; bad = 1 }
                   ons++; sounding[key]++ }
        release { if (key != 60 + offs % 13) { print "key " key " was released where " 60 + offs % 13 " was due"; bad = 1 }
                  if (sounding[key] < 1) { print "key " key " was released before it began"; bad = 1 }
                  offs++; sounding[key]-- }
        END {
            if (ons < 13) { print "only " ons " notes began"; bad = 1 }
            if (ons % 13 != 0) { print ons " notes began: not whole bursts of 13"; bad = 1 }
            if (offs != ons) { print ons " notes began and " offs " were released"; bad = 1 }
            exit bad
        }' notes.txt > problems.txt || while IFS= read -r problem; do fail "$problem"; done < problems.txt
}
