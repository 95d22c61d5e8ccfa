#!/bin/bash
# Runs inside the ALSA guest (see run.sh), in a folder holding ./zindo: the real
# program on the ALSA sequencer, wired with aconnect and fed with amidi through
# the guest's "Midi Through" and virmidi ports, as a user would. Prints one line
# "ok NAME" or "FAIL NAME: why" per case. Timing means nothing here.
cd "$(dirname "$0")"
export ZINDO_MIDI=alsa NO_COLOR=

menu_number() {  # menu_number PARSER OUTPUTFILE
  local line
  while IFS= read -r line; do
    if [[ $line =~ ^$'\t'\ *([0-9]+)\.\ $1$ ]]; then echo "${BASH_REMATCH[1]}"; return; fi
  done < "$2"
}

# start_zindo NAME INPUT OUTPUT: runs the program with a pipe as its input.
start_zindo() {
  rm -f "$1.in" "$1.out"
  mkfifo "$1.in"
  ./zindo "$2" "$3" < "$1.in" > "$1.out" 2>&1 &
  exec 3> "$1.in"
  for _ in $(seq 1 100); do grep -q '0. exit' "$1.out" 2> /dev/null && break; sleep 0.2; done
  sleep 0.5
}
choose() {  # choose NAME PARSER
  echo "$(menu_number "$2" "$1.out")" >&3
  for _ in $(seq 1 100); do grep -q "$2 now active" "$1.out" && break; sleep 0.2; done
  sleep 0.5
}
stop_zindo() {
  echo >&3; sleep 1; echo 0 >&3; exec 3>&-; wait
}
check() {  # check NAME CONDITION-DESCRIPTION COMMAND...
  local name=$1 why=$2
  shift 2
  if "$@"; then echo "ok $name"; else echo "FAIL $name: $why"; sed 's/^/    | /' "$name.out" 2> /dev/null | tail -n 40; fi
}

# 1. The client and its two ports, as aconnect shows them; the device list.
start_zindo names "x" "y"
aconnect -l > names.aconnect
choose names WhatNodesParser
stop_zindo
check names "one client 'Zindo Pelkwin' with ports 0 'in' and 1 'out'" \
  bash -c "[ \$(grep -c \"'Zindo Pelkwin'\" names.aconnect) = 1 ] && grep -q \"0 'in \" names.aconnect && grep -q \"1 'out \" names.aconnect"
check names "device names: Midi Through Port-0, VirMIDI 0-0, Zindo Pelkwin:in and :out" \
  bash -c "grep -q 'Midi Through Port-0' names.out && grep -q 'VirMIDI 0-0' names.out && grep -q 'Zindo Pelkwin:in' names.out && grep -q 'Zindo Pelkwin:out' names.out"

# 2. print_parser on a virmidi port: short messages, a long system exclusive.
start_zindo print "VirMIDI 0-0" "VirMIDI 0-1"
choose print print_parser
long="F0 7D $(for i in $(seq 0 297); do printf '%02X ' $((i % 128)); done)F7"
amidi -p hw:0,0 -S "90 3C 64 C3 05 F0 7D 01 02 03 F7 F8"
sleep 1
amidi -p hw:0,0 -S "$long"
sleep 2
stop_zindo
check print "note on, program change, sysex, clock, 300-byte sysex printed" bash -c "
  grep -Eq '^time: +[0-9A-F]+ chan 0 note  60 on vel 100$' print.out &&
  grep -q '^chan 3 prog   5$' print.out &&
  grep -q '^sysex non-commercial: F0 7D 01 02 03 F7$' print.out &&
  grep -q '^TIMING CLOCK.$' print.out &&
  grep -q '^sysex non-commercial: F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ...$' print.out"

# 3. PingParser over Zindo's own ports connected with aconnect.
start_zindo ping "Zindo Pelkwin:in" "Zindo Pelkwin:out"
choose ping PingParser
aconnect "Zindo Pelkwin:1" "Zindo Pelkwin:0"
sleep 3.6
aconnect -d "Zindo Pelkwin:1" "Zindo Pelkwin:0"
sleep 2.2
stop_zindo
check ping "answers numbered from 0, then a drop" bash -c "
  grep -q '^message: 0 time: [0-9]* demimilliseconds$' ping.out &&
  grep -q '^message: 1 time: [0-9]* demimilliseconds$' ping.out && grep -q '^Dropped message' ping.out"

# 4. SysexPingParser through Midi Through, a port of another client.
start_zindo sysexping "Midi Through" "Midi Through"
choose sysexping SysexPingParser
sleep 3.6
stop_zindo
check sysexping "answers through Midi Through" bash -c "
  grep -q 'matched to \"Midi Through Port-0\"' sysexping.out &&
  grep -q '^message: 1 time: [0-9]* demimilliseconds$' sysexping.out"

# 5. BlurpParser's notes reach a virmidi port and come out of its raw device.
start_zindo blurp "VirMIDI 0-1" "VirMIDI 0-1"
amidi -p hw:0,1 -d -t 4 > blurp.raw 2>&1 &
choose blurp BlurpParser
sleep 3
stop_zindo
tr -s ' \n' ' ' < blurp.raw > blurp.flat
check blurp "note ons 60 and 72 with velocity 64, and releases" bash -c "
  grep -q '90 3C 40' blurp.flat && grep -q '90 48 40' blurp.flat && grep -Eq '(90|80) 48 00' blurp.flat"
