#!/usr/bin/env bash
# A busy JACK neighbour, for a by-hand run of the test command beside it: a
# second JACK server on the dummy driver with CLIENTS clients coming and going
# (each lives a moment to two seconds; some list the ports or read the
# metadata, some are killed hard, as a crashing program would be), for SECONDS
# or until Ctrl-C.
#   tests/jack-churn.sh [SECONDS [CLIENTS]]     (defaults: 900 seconds, 50)
# Run it in a terminal of its own, then scripts/test.sh in another. The server
# and its clients use the /dev/shm this script is started in: the user's own,
# as a desktop session's would (wrap it in tests/support/private-shm.sh to keep
# it from the user's JACK session). Every minute it says how many clients came
# and went and whether its server still answers; it stops its server and its
# clients, by their process ids, when it ends.
set -uo pipefail

seconds=${1:-900}
clients=${2:-50}
server="zindo-churn-$$"
state=$(mktemp -d "${TMPDIR:-/tmp}/zindo-churn.XXXXXX")
export JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1

if ! command -v jackd > /dev/null; then
  echo "jack-churn: jackd is not installed (Debian package jackd2)" >&2
  exit 1
fi

setsid jackd -n "$server" -d dummy -r 48000 -p 256 > "$state/jackd.log" 2>&1 < /dev/null &
server_pid=$!
answers() { JACK_DEFAULT_SERVER=$server timeout 5 jack_lsp > /dev/null 2>&1; }
for _ in $(seq 1 100); do
  answers && break
  kill -0 "$server_pid" 2> /dev/null || break
  sleep 0.1
done
if ! answers; then
  echo "jack-churn: the server did not start:" >&2
  cat "$state/jackd.log" >&2
  kill "$server_pid" 2> /dev/null
  rm -rf "$state"
  exit 1
fi

# One client slot: a client at a time, again and again, each of its own kind
# and length, ended by SIGTERM or (one in five) SIGKILL. The client runs in
# the background and is waited for, so that the slot's own SIGTERM ends it at
# once (a background job of a script ignores SIGINT, so that is not used).
# Its count of clients goes to state/N.
worker() {
  local n=$1 count=0 ms signal client=0 run
  trap '[ "$client" -gt 0 ] && kill -TERM "$client" 2> /dev/null; echo "$count" > "$state/$n"; exit 0' TERM
  while :; do
    ms=$((100 + RANDOM % 1900))
    signal=TERM
    [ $((RANDOM % 5)) -eq 0 ] && signal=KILL
    run=(timeout -k 1 -s "$signal" "$((ms / 1000)).$((ms % 1000))")
    case $((RANDOM % 6)) in
      0) run+=(jack_midi_dump -a) ;;
      1) run+=(jack_metro -n "churn_metro_$n" -b 120) ;;
      2) run+=(jack_simple_client "churn_$n") ;;
      3) run=(timeout -k 1 5 jack_lsp -c) ;;
      4) run=(timeout -k 1 5 jack_property -l) ;;
      5) run+=(jack_midisine) ;;
    esac
    "${run[@]}" > /dev/null 2>&1 < /dev/null &
    client=$!
    wait "$client"
    client=0
    count=$((count + 1))
    echo "$count" > "$state/$n"
  done
}

export JACK_DEFAULT_SERVER=$server
pids=()
for n in $(seq 1 "$clients"); do
  worker "$n" 2> /dev/null &
  pids+=($!)
done

stop() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2> /dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null; done
  kill -TERM "$server_pid" 2> /dev/null
  for _ in $(seq 1 50); do
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2> /dev/null
  echo "jack-churn: $(total) clients came and went on $server; stopped"
  if grep -q -E 'BDB|Cannot open DB' "$state/jackd.log"; then
    echo "jack-churn: the server's log speaks of its metadata database:"
    grep -E 'BDB|Cannot open DB' "$state/jackd.log" | sort | uniq -c | head -n 5
  fi
  rm -rf "$state"
  exit 0
}
trap stop EXIT INT TERM

total() { cat "$state"/[0-9]* 2> /dev/null | awk '{ s += $1 } END { print s + 0 }'; }

echo "jack-churn: server $server (pid $server_pid), $clients clients coming and going for $seconds s"
start=$SECONDS
while [ $((SECONDS - start)) -lt "$seconds" ]; do
  left=$((seconds - (SECONDS - start)))
  sleep $((left < 60 ? left : 60)) &
  wait $!
  if answers; then now="answers"; else now="does NOT answer"; fi
  echo "jack-churn: $(($SECONDS - start)) s: $(total) clients so far; the server $now"
done
