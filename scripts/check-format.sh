#!/usr/bin/env bash
# Checks that the C++ lines changed on this branch follow .clang-format.
# The base is the merge base with main (origin/main, else main); on main itself,
# or where main is not known, the previous commit. Without a base (a clone of
# one commit) there is nothing to compare and the check passes with a note.
# Only changed lines are looked at (clang-format-diff over git diff -M, so a
# moved file counts only for what changed in it), and older code that the
# formatter would lay out differently does not fail the check.
#   check-format.sh         check; print what clang-format would change
#   check-format.sh --fix   reformat the changed lines in the working tree
set -uo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format-diff > /dev/null || ! command -v clang-format > /dev/null; then
  echo "format: FAILED (clang-format and clang-format-diff are needed: apt-get install clang-format)"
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

folders=(platform devices base timing midi scheduler core parsers scores tests bench tools examples)
changes() { git diff -M -U0 --no-color "$base" -- "${folders[@]}"; }
pattern='.*\.(cpp|h|hpp)'
if [ "${1:-}" = "--fix" ]; then
  changes | clang-format-diff -p1 -i -regex "$pattern"
  exit
fi
out=$(changes | clang-format-diff -p1 -regex "$pattern" 2>&1)
if [ -z "$out" ]; then
  echo "format: passed (lines changed since $(git rev-parse --short "$base"))"
  exit 0
fi
echo "$out"
echo "format: FAILED (lines changed since $(git rev-parse --short "$base") differ from .clang-format;" \
  "bash scripts/check-format.sh --fix reformats them)"
exit 1
