#!/usr/bin/env bash
# Joins two machines' JACK servers with JACK's own netjack2, so that Zindo on one
# of them plays and hears the MIDI ports of the other.
#
#   net-jack.sh manager [-a ADDRESS] [-p PORT] [-s SERVER]
#       On the machine whose JACK server already runs (the one with the sound
#       card and the synthesizers): loads JACK's netmanager into that server, so
#       that other machines can join it. Each machine that joins appears there
#       as a client of its own name with ports midi_from_slave_N (what the
#       joined machine sends) and midi_to_slave_N (what it receives).
#   net-jack.sh join [-a ADDRESS] [-p PORT] [-s SERVER] [-n NAME] [-m PORTS] [-l CYCLES] [-t SECONDS]
#       On the other machine: starts a JACK server of its own on the net driver,
#       joined to the manager; it runs at the manager's rate and period. It
#       reports success once the manager has answered (the driver's ports are
#       there), and otherwise stops the server and ends with status 1. Its
#       system:midi_capture_N ports carry what the manager's side sends to
#       NAME:midi_to_slave_N, and what is sent to system:midi_playback_N comes
#       out of NAME:midi_from_slave_N over there.
#   net-jack.sh stop [-s SERVER]
#       Ends the server that "join" started (and only that one), or unloads the
#       netmanager that "manager" loaded.
#
# Options:
#   -a ADDRESS  where the manager listens: its own IP address, or a multicast
#               address (default 225.3.19.154, netjack2's own: machines on one
#               network then find each other without naming one)
#   -p PORT     UDP port (default 19000)
#   -s SERVER   the local JACK server's name (default: JACK_DEFAULT_SERVER, or
#               "default" for manager, "net" for join)
#   -n NAME     the joined machine's name as the manager lists it (default: the
#               host name)
#   -m PORTS    MIDI ports each way (default 1)
#   -l CYCLES   network latency in periods (default 2; raise it on a busy
#               network where messages arrive late)
#   -t SECONDS  how long join waits for the manager to answer (default 10)
#
# Zindo on the joined machine:
#   ZINDO_MIDI=jack JACK_DEFAULT_SERVER=net zindo midi_capture_1 midi_playback_1
# Zindo on the manager's machine:
#   ZINDO_MIDI=jack zindo midi_from_slave_1 midi_to_slave_1
set -uo pipefail

mode=${1:-}
[ $# -gt 0 ] && shift
address=225.3.19.154
port=19000
server=""
name=$(hostname 2> /dev/null || echo zindo)
midi=1
latency=2
wait_seconds=10
while getopts "a:p:s:n:m:l:t:" opt; do
  case $opt in
    a) address=$OPTARG ;;
    p) port=$OPTARG ;;
    s) server=$OPTARG ;;
    n) name=$OPTARG ;;
    m) midi=$OPTARG ;;
    l) latency=$OPTARG ;;
    t) wait_seconds=$OPTARG ;;
    *) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

state_dir=${TMPDIR:-/tmp}
# Never let a probe start a server through libjack's autostart.
export JACK_NO_START_SERVER=1

answers() { JACK_DEFAULT_SERVER=$1 timeout 5 jack_lsp > /dev/null 2>&1; }

case $mode in
  manager)
    server=${server:-${JACK_DEFAULT_SERVER:-default}}
    if ! answers "$server"; then
      echo "net-jack: no JACK server \"$server\" answers; start yours first (qjackctl, or jackd -d alsa)" >&2
      exit 1
    fi
    if out=$(JACK_DEFAULT_SERVER=$server jack_load netmanager -i "-a $address -p $port" 2>&1); then
      echo "net-jack: server \"$server\" accepts machines on $address port $port"
      exit 0
    fi
    echo "$out" >&2
    echo "net-jack: jack_load netmanager failed (loaded already? net-jack.sh stop -s $server unloads it)" >&2
    exit 1
    ;;
  join)
    server=${server:-${JACK_DEFAULT_SERVER:-net}}
    pid_file="$state_dir/net-jack-$server.pid"
    log_file="$state_dir/net-jack-$server.log"
    if answers "$server"; then
      echo "net-jack: a JACK server \"$server\" runs already" >&2
      exit 1
    fi
    command -v jackd > /dev/null || { echo "net-jack: jackd is not installed (Debian package jackd2)" >&2; exit 1; }
    case $midi in '' | *[!0-9]* | 0) echo "net-jack: -m takes a number of MIDI ports, 1 or more" >&2; exit 2 ;; esac
    case $wait_seconds in '' | *[!0-9]* | 0) echo "net-jack: -t takes a number of seconds, 1 or more" >&2; exit 2 ;; esac
    # setsid: the server outlives the shell that started it.
    setsid jackd -n "$server" -d net -a "$address" -p "$port" -n "$name" -i "$midi" -o "$midi" -C 0 -P 0 \
      -l "$latency" > "$log_file" 2>&1 < /dev/null &
    echo $! > "$pid_file"
    # The server answers clients while its net driver still waits for a
    # manager ("Waiting for a master..." in its log): only once one has
    # answered does the driver make its ports.
    for _ in $(seq 1 $((wait_seconds * 10))); do
      if JACK_DEFAULT_SERVER=$server timeout 5 jack_lsp 2> /dev/null | grep -qx "system:midi_capture_1"; then
        echo "net-jack: server \"$server\" joined the manager at $address port $port as \"$name\""
        echo "  Zindo: ZINDO_MIDI=jack JACK_DEFAULT_SERVER=$server zindo midi_capture_1 midi_playback_1"
        exit 0
      fi
      kill -0 "$(cat "$pid_file")" 2> /dev/null || break
      sleep 0.1
    done
    pid=$(cat "$pid_file")
    kill "$pid" 2> /dev/null
    for _ in $(seq 1 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2> /dev/null
    rm -f "$pid_file"
    if grep -q "Waiting for a master" "$log_file"; then
      tail -n 3 "$log_file" >&2
      echo >&2
      echo "net-jack: no manager answered at $address port $port within $wait_seconds s; the server is stopped." >&2
      echo "  Is \"net-jack.sh manager\" running there? Multicast does not pass every network: give the" >&2
      echo "  manager's own address on both sides, net-jack.sh manager -a ADDRESS there and" >&2
      echo "  net-jack.sh join -a ADDRESS here (ADDRESS: the manager machine's IP address)." >&2
    else
      cat "$log_file" >&2
      echo "net-jack: the server \"$server\" on the net driver did not start (its log is above)." >&2
    fi
    exit 1
    ;;
  stop)
    server=${server:-${JACK_DEFAULT_SERVER:-net}}
    pid_file="$state_dir/net-jack-$server.pid"
    if [ -f "$pid_file" ]; then
      pid=$(cat "$pid_file")
      kill "$pid" 2> /dev/null
      for _ in $(seq 1 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2> /dev/null
      rm -f "$pid_file"
      exit 0
    fi
    if answers "$server" && JACK_DEFAULT_SERVER=$server jack_unload netmanager > /dev/null 2>&1; then
      exit 0
    fi
    echo "net-jack: nothing to stop for server \"$server\"" >&2
    exit 1
    ;;
  *)
    sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
