#!/bin/sh
# Writes the manual pages of qm-mysql-query and qm-decode from the programs' own usage texts: the agent's with
# help2man and the sections of packaging/man/qm-mysql-query.h2m, qm-decode's from packaging/man/qm-decode.1.in. Usage: packaging/manpages.sh BUILD-FOLDER VERSION
# The pages land in BUILD-FOLDER as qm-mysql-query.1 and qm-decode.1.
set -eu
build=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(date +%s)}"

# The agent's usage text ends with a table of the current values, which depend on the machine that runs it:
# the page keeps the option list only, under an "Options:" heading in place of the one-line synopsis (the NAME
# section has it), with two blanks between an option and its text where the column left one. The environment is emptied and an empty configuration is read instead
# of the machine's, so the text is the same wherever the package is built.
echo '{}' >"$build/empty-config.json"
cat >"$build/qm-mysql-query.usage" <<WRAP
#!/bin/sh
out=\$(env -i "$build/src/qm-mysql-query" -config-file="$build/empty-config.json" "\$@") || exit \$?
printf '%s\n' "\$out" | sed -E '/^  Flag  *Current value/,\$d; 1s/^qm-mysql-query is .*/Options:/; s/^(  -[^ ]+) ([^ ])/\\1  \\2/'
WRAP
chmod +x "$build/qm-mysql-query.usage"

help2man --no-info --no-discard-stderr --help-option=-help --version-string="$version" \
  --name="passive MySQL query capture agent" --include="$here/man/qm-mysql-query.h2m" \
  --output="$build/qm-mysql-query.1" "$build/qm-mysql-query.usage"
# help2man names the page after the program it ran. Long defaults (the -config-file list) may break after a
# comma on narrow terminals, and lines are left-aligned so that such a break leaves nothing to stretch.
sed -i -e 's/qm-mysql-query\.usage/qm-mysql-query/g; s/QM-MYSQL-QUERY\.USAGE/QM-MYSQL-QUERY/g' \
  -e '/^\\fB\\-/s/,/,\\:/g' -e '/^\.TH /a .ad l' "$build/qm-mysql-query.1"

# qm-decode's usage text is a table of modes that reads best as it stands: it goes into the page verbatim.
# Backslashes and dashes are escaped for roff, and a line starting with a dot or quote is kept as text.
QM_USAGE=$("$build/tools/qm-decode" --help | sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/")
export QM_USAGE
date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%B %Y')
awk -v version="$version" -v date="$date" '
  /^@USAGE@$/ { print ENVIRON["QM_USAGE"]; next }
  { gsub(/@VERSION@/, version); gsub(/@DATE@/, date); print }' "$here/man/qm-decode.1.in" >"$build/qm-decode.1"
