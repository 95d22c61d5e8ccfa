# BlurpParser heard where it sends: on Midi Through, which passes the notes on
# to aseqdump; on Zindo's own port "out", to which aseqdump subscribes as a
# synthesizer would; on a VirMIDI port, as bytes out of the card's raw device.
# Each burst is the keys 60 to 72 on channel 0 at velocity 64, rising, each
# released after it began, none left sounding.

# blurp_notes_sound_right NOTES_FILE: judges the bursts, from lines
# "on|off CHANNEL KEY VELOCITY" in the order they were heard.
blurp_notes_sound_right() {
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
        }' "$1" > problems.txt || while IFS= read -r problem; do fail "$problem"; done < problems.txt
}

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
    blurp_notes_sound_right notes.txt
}

check_blurp_parser_heard_on_midi_through() { blurp_heard "Midi Through" 14:0; }

check_blurp_parser_heard_on_own_out_port() { blurp_heard "Zindo Pelkwin:out" own; }

# Out of the sequencer onto a (virtual) MIDI cable: what Zindo sends to
# VirMIDI 0-1 comes out of the card's raw device hw:0,1 as bytes.
check_blurp_parser_heard_on_virmidi_raw_device() {
    amidi -p hw:0,1 -d > raw.txt 2>&1 &
    background $!
    local dump=$!
    zindo_start "Midi Through" "VirMIDI 0-1"
    choose BlurpParser || return 1
    # amidi prints a line per status byte, its data bytes run together ("903C40", "  3D40").
    wait_for "4800" 1 raw.txt || return 1
    press_return
    sleep 1
    zindo_exit
    sleep 0.3
    kill "$dump"
    wait "$dump" 2> /dev/null
    # The bytes may use running status: decode them as a receiver would.
    tr -d ' \t\n' < raw.txt | fold -w 2 | awk '
        /^[0-9A-F][0-9A-F]$/ {
            b = 0; for (i = 1; i <= 2; i++) b = b * 16 + index("0123456789ABCDEF", substr($0, i, 1)) - 1
            if (b >= 128) { status = b; got = 0; if (b > 159) print "other " b; next }
            if (status < 128 || status > 159) next
            data[got++] = b
            if (got == 2) { print (status >= 144 ? "on" : "off"), status % 16, data[0], data[1]; got = 0 }
        }' > notes.txt
    grep "^other" notes.txt > others.txt
    [ -s others.txt ] && fail "other bytes than notes came out: status byte $(head -n 1 others.txt | cut -d' ' -f2)"
    grep -v "^other" notes.txt > only_notes.txt
    blurp_notes_sound_right only_notes.txt
}
