# MIDI across machines the ALSA way: aseqnet (from alsa-utils, copied in by
# run.sh) as a server and a client joined over the guest's loopback, standing
# for two machines. Each shows up as a sequencer client "Net Client"; what is
# sent to one comes out of the other, so Zindo's PingParser, playing into the
# server's port and listening to the client's, gets its probes back.

# net_clients: the client numbers of the "Net Client" clients, one a line.
net_clients() { aconnect -l | sed -n "s/^client \([0-9][0-9]*\): 'Net Client' .*/\1/p"; }

check_aseqnet_carries_ping_parsers_probes_between_two_clients() {
    local aseqnet
    aseqnet=$(dirname "$ZINDO")/aseqnet
    [ -x "$aseqnet" ] || aseqnet=$(command -v aseqnet)
    if [ -z "$aseqnet" ]; then
        fail "no aseqnet in the guest (run.sh copies the host's, from alsa-utils)"
        return 1
    fi
    # The guest has no network but its loopback, and that starts down.
    ip link set lo up 2> /dev/null || busybox ip link set lo up 2> /dev/null || busybox ifconfig lo 127.0.0.1 up
    "$aseqnet" -p 40123 > server.txt 2>&1 &
    background $!
    local deadline=$((SECONDS + wait_limit))
    until [ "$(net_clients | wc -l)" -ge 1 ]; do
        [ "$SECONDS" -lt "$deadline" ] || { fail "the aseqnet server never appeared: $(cat server.txt)"; return 1; }
        sleep 0.2
    done
    "$aseqnet" -p 40123 127.0.0.1 > client.txt 2>&1 &
    background $!
    until [ "$(net_clients | wc -l)" -ge 2 ]; do
        [ "$SECONDS" -lt "$deadline" ] || { fail "the aseqnet client never appeared: $(cat client.txt)"; return 1; }
        sleep 0.2
    done
    local server client
    server=$(net_clients | sed -n 1p)
    client=$(net_clients | sed -n 2p)
    zindo_start "Zindo Pelkwin:in" "Zindo Pelkwin:out"
    choose WhatNodesParser || return 1
    press_return
    [ "$(node_section "Output Nodes:" | grep -c '^Net Client')" -eq 2 ] ||
        fail "the output nodes do not list both Net Clients: $(node_section "Output Nodes:" | tr '\n' ',')"
    choose PingParser || return 1
    local zindo
    zindo=$(zindo_client)
    aconnect "$zindo:1" "$server:0" || fail "aconnect $zindo:1 $server:0 failed"
    aconnect "$client:0" "$zindo:0" || fail "aconnect $client:0 $zindo:0 failed"
    wait_for "message: 3 time:" || return 1
    press_return
    zindo_exit
    run_output 2 | grep -c '^message: [0-9]* time: [0-9]* demimilliseconds$' > answered.txt
    [ "$(cat answered.txt)" -ge 3 ] || fail "only $(cat answered.txt) probes came back across aseqnet"
    # Probes sent before the two aconnects above had wired the path are lost
    # by design; once one has come back, none may be.
    local first
    first=$(run_output 2 | sed -n -E 's/^message: ([0-9]+) time: .*/\1/p' | head -n 1)
    run_output 2 | sed -n -E 's/^Dropped message ([0-9]+).*/\1/p' | while read -r n; do
        [ "$n" -lt "$first" ] || echo "$n"
    done > dropped.txt
    [ -s dropped.txt ] && fail "probes were dropped across aseqnet after the first answer: $(tr '\n' ' ' < dropped.txt)"
    return 0
}
