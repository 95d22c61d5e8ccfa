#!/usr/bin/env bash
# A JACK server on the dummy driver (48 kHz, 64-frame periods) for the tests and
# benchmarks over JACK, on machines with no sound hardware.
#   jack-dummy.sh start   start one in the background unless a server answers
#                         already; wait until jack_lsp answers. Exit 0 when this
#                         call started it (the caller then owns it and stops it),
#                         3 when one was answering already (leave it alone), 1
#                         when none could be started
#   jack-dummy.sh stop    stop the server that "start" started, and only that one
#   jack-dummy.sh status  exit 0 when a server answers
# The server's output goes to $ZINDO_JACK_LOG (default /tmp/zindo-jackd.log).
# ZINDO_JACK_RATE and ZINDO_JACK_PERIOD change the rate and period of a server
# it starts; JACK_DEFAULT_SERVER names a second server beside the default one.
set -uo pipefail

state_dir=${TMPDIR:-/tmp}
server=${JACK_DEFAULT_SERVER:-default}
suffix=$([ "$server" = default ] || echo "-$server")
pid_file="$state_dir/zindo-jackd$suffix.pid"
log_file=${ZINDO_JACK_LOG:-$state_dir/zindo-jackd$suffix.log}
rate=${ZINDO_JACK_RATE:-48000}
period=${ZINDO_JACK_PERIOD:-64}

# Never let a probe start a server of its own through libjack's autostart.
export JACK_NO_START_SERVER=1
export JACK_NO_AUDIO_RESERVATION=1

answers() { timeout 5 jack_lsp > /dev/null 2>&1; }

start() {
  if answers; then
    return 3
  fi
  if ! command -v jackd > /dev/null; then
    echo "jack-dummy: jackd is not installed (Debian package jackd2)" >&2
    return 1
  fi
  # setsid: the server must not share the caller's process group, so that a
  # test harness that stops its own job does not take the server with it.
  setsid jackd -n "$server" -d dummy -r "$rate" -p "$period" > "$log_file" 2>&1 < /dev/null &
  echo $! > "$pid_file"
  for _ in $(seq 1 100); do
    if answers; then
      return 0
    fi
    if ! kill -0 "$(cat "$pid_file")" 2> /dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "jack-dummy: the JACK server did not start; see $log_file" >&2
  stop
  return 1
}

stop() {
  [ -f "$pid_file" ] || return 0
  local pid
  pid=$(cat "$pid_file")
  rm -f "$pid_file"
  # Only a jackd that this script started is ended.
  if [ -n "$pid" ] && [ "$(ps -o comm= -p "$pid" 2> /dev/null)" = jackd ]; then
    kill "$pid" 2> /dev/null
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2> /dev/null || return 0
      sleep 0.1
    done
    kill -9 "$pid" 2> /dev/null
  fi
  return 0
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) answers ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
