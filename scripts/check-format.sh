#!/usr/bin/env bash
# Checks that the C++ lines changed on this branch follow .clang-format.
# The base is the merge base with main (origin/main, else main); on main itself,
# or where main is not known, the previous commit. Without a base (a clone of
# one commit) there is nothing to compare and the check passes with a note.
# Only changed lines are looked at (git clang-format), so older code that the
# formatter would lay out differently does not fail the check.
#   check-format.sh         check; print what clang-format would change
#   check-format.sh --fix   reformat the changed lines in the working tree
set -uo pipefail
cd "$(dirname "$0")/.."

if ! command -v git-clang-format > /dev/null || ! command -v clang-format > /dev/null; then
  echo "format: FAILED (clang-format and git-clang-format are needed: apt-get install clang-format)"
  exit 1
fi

base=""
for main in origin/main main; do
  if git rev-parse -q --verify "$main^{commit}" > /dev/null; then
    base=$(git merge-base HEAD "$main" 2> /dev/null) || base=""
    break
  fi
done
if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
  base=$(git rev-parse -q --verify 'HEAD~1^{commit}') || base=""
fi
if [ -z "$base" ]; then
  echo "format: passed (no earlier commit to compare with: nothing checked)"
  exit 0
fi

folders=(platform base timing midi scheduler core parsers scores tests bench tools examples)
if [ "${1:-}" = "--fix" ]; then
  git clang-format --force --extensions cpp,h,hpp "$base" -- "${folders[@]}"
  exit
fi
out=$(git clang-format --diff --extensions cpp,h,hpp "$base" -- "${folders[@]}" 2>&1)
case "$out" in
  "" | *"no modified files to format"* | *"did not modify any files"*)
    echo "format: passed (lines changed since $(git rev-parse --short "$base"))"
    exit 0 ;;
esac
echo "$out"
echo "format: FAILED (lines changed since $(git rev-parse --short "$base") differ from .clang-format;" \
  "bash scripts/check-format.sh --fix reformats them)"
exit 1
