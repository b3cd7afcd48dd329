#!/usr/bin/env bash
# Style and static checks of the C and C++ sources.
#   scripts/lint.sh           clang-format (every tracked source) and clang-tidy (the checks of .clang-tidy,
#                             over src/ and tools/, from build/compile_commands.json); exits 1 on any finding
#   scripts/lint.sh --fix     rewrites the sources in clang-format's style instead of checking it
#   scripts/lint.sh --format  clang-format only (no build needed)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=check
case "${1:-}" in
  --fix) mode=fix ;;
  --format) mode=format ;;
  "") ;;
  *) echo "usage: scripts/lint.sh [--fix|--format]" >&2; exit 2 ;;
esac

mapfile -t sources < <(git ls-files '*.cc' '*.h' '*.c' ':!:tools/gob-peer/*')
status=0

if [ "$mode" = fix ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi

echo "== clang-format (${#sources[@]} files)"
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "clang-format: the files above are not in the house style (scripts/lint.sh --fix rewrites them)" >&2
  status=1
fi
[ "$mode" = format ] && exit "$status"

db=build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "clang-tidy: no $db (build first: scripts/build.sh)" >&2
  exit 1
fi
mapfile -t units < <(git ls-files 'src/*.cc' 'tools/*.cc')
echo "== clang-tidy (${#units[@]} translation units)"
# run-clang-tidy runs the units in parallel; -quiet keeps only the findings.
if ! run-clang-tidy -quiet -p build -j "$(nproc)" "${units[@]/#/$PWD/}" > build/clang-tidy.log 2>&1; then
  status=1
fi
# Findings without the colours, each once (a header's finding shows in every unit that includes it).
if sed 's/\x1b\[[0-9;]*m//g' build/clang-tidy.log | grep -E "^/.*: (warning|error): " | sort -u | grep .; then
  status=1
fi
exit "$status"
