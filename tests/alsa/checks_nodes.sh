# Zindo among the sequencer's clients: the node list names the ports as
# aconnect -l shows them, Zindo's own client is "Zindo Pelkwin", and a port that
# a user connects to it with aconnect plays into the current parser.

check_node_list_names_the_alsa_ports() {
    port_names -o > writable.txt
    port_names -i > readable.txt
    zindo_start
    choose WhatNodesParser || return 1
    wait_for "Input Nodes:" || return 1
    press_return
    zindo_exit
    node_section "Output Nodes:" > outputs.txt
    node_section "Input Nodes:" > inputs.txt
    local kind list ports name
    for kind in output input; do
        list=${kind}s.txt
        ports=$([ "$kind" = output ] && echo writable.txt || echo readable.txt)
        [ -s "$ports" ] || fail "aconnect lists no $kind ports of other clients"
        while IFS= read -r name; do
            grep -qiF -- "$name" "$list" ||
                fail "no $kind node is named after the port \"$name\" that aconnect -l shows"
        done < "$ports"
        grep -qi "zindo" "$list" || fail "Zindo's own $kind port is not among the $kind nodes"
        [ "$(wc -l < "$list")" -eq $(($(wc -l < "$ports") + 1)) ] ||
            fail "$(wc -l < "$list") $kind nodes for $(wc -l < "$ports") ports of other clients and Zindo's own"
        grep -qiE "^(System|Timer|Announce)|System:" "$list" &&
            fail "the $kind nodes list the System client's ports"
        [ -z "$(sort "$list" | uniq -d)" ] ||
            fail "two $kind nodes have the same name: $(sort "$list" | uniq -d | head -n 1)"
    done
    return 0
}

check_own_client_takes_an_aconnect_connection() {
    zindo_start "Zindo" "Midi Through"
    choose print_parser || return 1
    aconnect -l > clients.txt
    local client port
    client=$(zindo_client)
    if [ -z "$client" ]; then
        fail "aconnect -l shows no client named 'Zindo Pelkwin':"
        sed 's/^/      /' clients.txt
        return 1
    fi
    grep -q "^client [0-9]*: 'RtMidi" clients.txt &&
        fail "a client keeps RtMidi's default name: $(grep "^client [0-9]*: 'RtMidi" clients.txt | head -n 1)"
    # Zindo's writable port: the one other programs send to.
    port=$(aconnect -o | awk -v c="client $client:" '
        index($0, c) == 1 { inside = 1; next } /^client / { inside = 0 }
        inside && /^ +[0-9]+ \047/ { print $1; exit }')
    if [ -z "$port" ]; then
        fail "Zindo's client $client has no port that others can write to"
        return 1
    fi
    aconnect 16:0 "$client:$port" || fail "aconnect 16:0 $client:$port failed"
    send_hex "91 3D 63 C1 07"
    wait_for "chan 1 prog   7" || return 1
    press_return
    # A connection made once, as a patchbay makes it, holds for the next run.
    choose print_parser || return 1
    send_hex "C2 08"
    wait_for "chan 2 prog   8" || return 1
    press_return
    run_output 1 | mask_times > printed.txt
    printf '%s\n' "time: TTTTTTTT chan 1 note  61 on vel  99" "chan 1 prog   7" > expected.txt
    expect_lines "connected port" expected.txt printed.txt
    run_output 2 > printed2.txt
    echo "chan 2 prog   8" > expected2.txt
    expect_lines "connected port, next run" expected2.txt printed2.txt
}

# Without ZINDO_MIDI every backend that answers is listed: here ALSA and the
# virtual loopback, the latter last; JACK has no server in the guest and must
# say nothing about it (no libjack chatter on standard error).
check_default_backends_stay_quiet() {
    unset ZINDO_MIDI
    zindo_start
    choose WhatNodesParser || return 1
    press_return
    zindo_exit
    node_section "Output Nodes:" > outputs.txt
    node_section "Input Nodes:" > inputs.txt
    grep -q "Midi Through Port-0" outputs.txt || fail "the ALSA ports are missing from the output nodes"
    [ "$(tail -n 1 outputs.txt)" = "Zindo virtual out" ] || fail "the last output node is not the virtual loopback"
    [ "$(tail -n 1 inputs.txt)" = "Zindo virtual in" ] || fail "the last input node is not the virtual loopback"
}

# nth_section K HEADING: the names under the K-th such heading of the output.
nth_section() {
    awk -v k="$1" -v heading="$2" '
        $0 == heading { seen++; inside = (seen == k); next }
        inside && /^$/ { inside = 0 }
        inside { sub(/^  /, ""); print }' out.txt
}

# The node lists are brought up to date at each choice of a parser: a client
# started after Zindo is listed at the next choice, and listed as gone (its
# numbers kept) at the one after it ended.
check_late_client_is_listed_at_the_next_choice() {
    zindo_start
    wait_for "	 0. exit" || return 1
    aseqdump > late.txt 2>&1 &
    local late=$!
    background "$late"
    sleep 1
    choose WhatNodesParser || return 1
    press_return
    kill "$late"
    wait "$late" 2> /dev/null
    choose WhatNodesParser || return 1
    press_return
    zindo_exit
    nth_section 1 "Output Nodes:" > first.txt
    nth_section 2 "Output Nodes:" > second.txt
    grep -qi "aseqdump" first.txt || fail "a client started after Zindo is not listed at the next choice"
    grep -i "aseqdump" second.txt | grep -qv "(gone)$" && fail "a client that has ended is not listed as gone"
    grep -qi "aseqdump" second.txt || fail "a client that has ended lost its node number"
    grep -q "Midi Through Port-0" second.txt || fail "the second list lost the other ports"
    return 0
}
