# Runs inside the ALSA guest, from the shared work directory that holds the
# zindo binary and these scripts: every check_* function of the checks_*.sh
# files, each in a fresh shell with a bound of its own, in file order.
# Prints one "PASS name" or "FAIL name" line per check (reasons indented below).
# A new check is a check_* function in one of those files, built on lib.sh's
# helpers; run.sh BUILD_DIR NAME_FRAGMENT runs a few of them alone.
here=$(cd "$(dirname "$0")" && pwd)
export ZINDO=$here/zindo
files=(checks_guest.sh checks_nodes.sh checks_print.sh checks_ping.sh checks_blurp.sh checks_net.sh checks_hotplug.sh)
only=${1:-}   # optional: run only the checks whose name holds this text

if [ ! -e /dev/snd/seq ]; then
    echo "FAIL guest_has_a_sequencer"
    echo "    /dev/snd/seq is missing in the guest"
    exit 1
fi

any_failed=0
for file in "${files[@]}"; do
    for check in $(sed -n 's/^\(check_[a-z0-9_]*\)() *{.*/\1/p' "$here/$file"); do
        case $check in *"$only"*) ;; *) continue ;; esac
        export CHECK_DIR=/tmp/$check
        rm -rf "$CHECK_DIR"
        timeout -k 5 150 bash -c '. "$1/lib.sh" && . "$1/$2" && "$3"; finish' check "$here" "$file" "$check" \
            > "$here/$check.log" 2>&1
        status=$?
        # Whatever an overrun check left running must not disturb the next one.
        if [ "$status" -eq 124 ] && [ -f "$CHECK_DIR/pids" ]; then
            while read -r pid; do kill -9 "$pid" 2> /dev/null; done < "$CHECK_DIR/pids"
        fi
        if [ "$status" -eq 0 ]; then
            echo "PASS ${check#check_}"
        else
            any_failed=1
            echo "FAIL ${check#check_}"
            [ "$status" -eq 124 ] && echo "    the check did not end within 150 s"
            cat "$here/$check.log"
        fi
    done
done
exit "$any_failed"
