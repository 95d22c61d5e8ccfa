# BlurpParser heard where it sends: on Midi Through, which passes the notes on
# to aseqdump, and on Zindo's own port "out", to which aseqdump subscribes as a
# synthesizer would. Each burst is the keys 60 to 72 on channel 0 at velocity
# 64, rising, each released after it began, none left sounding.

# blurp_heard OUTPUT_NAME WHERE: WHERE is a sequencer address, or "own" for
# Zindo's port "out" (known only once Zindo runs).
blurp_heard() {
    zindo_start "Midi Through" "$1"
    wait_for "	 0. exit" || return 1
    local where=$2 client
    if [ "$where" = own ]; then
        client=$(zindo_client)
        where=$client:$(aconnect -i | awk -v c="client $client:" '
            index($0, c) == 1 { inside = 1; next } /^client / { inside = 0 }
            inside && /^ +[0-9]+ \047out/ { print $1; exit }')
    fi
    aseqdump -p "$where" > dump.txt 2>&1 &
    background $!
    local dump=$!
    wait_connected "$where" || return 1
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
    # (aseqdump also hears the System client's announcements when Zindo ends)
    grep -E "^ *$where " dump.txt | grep -v -E "^ *[0-9]+:[0-9]+ +Note (on|off) " > others.txt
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

check_blurp_parser_heard_on_midi_through() { blurp_heard "Midi Through" 14:0; }

check_blurp_parser_heard_on_own_out_port() { blurp_heard "Zindo Pelkwin:out" own; }
