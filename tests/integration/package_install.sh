#!/usr/bin/env bash
# The Debian package, end to end, as root: lintian, dpkg -i, the installed unit (systemd-analyze verify and
# security), the programs and their manual pages, then dpkg --purge and nothing left behind.
# Usage: package_install.sh SOURCE-ROOT
#   QM_DEB=path/to/qm-mysql-query_*.deb takes a package built before; otherwise scripts/package.sh builds one.
# Exits 77 (skipped) when not root, without dpkg, or when the package is installed already (it is not ours to
# remove then).
set -euo pipefail
root=$(cd "${1:?source root}" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root"
command -v dpkg >/dev/null 2>&1 || skip "no dpkg"
if dpkg-query -W -f='${Status}' qm-mysql-query 2>/dev/null | grep -q 'ok installed'; then
  skip "qm-mysql-query is installed on this machine already"
fi
deb=${QM_DEB:-}
tools=(lintian systemd-analyze man)
[ -n "$deb" ] || tools+=(dpkg-buildpackage dh help2man)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool missing: run scripts/install-deps.sh"
done

if [ -z "$deb" ]; then
  echo "== building the package"
  deb=$("$root/scripts/package.sh" | tail -n 1)
fi
[ -f "$deb" ] || fail "no package at $deb"
echo "== package: $deb"

echo "== lintian"
# Warnings count: each one kept is overridden, with its reason, in packaging/debian/*.lintian-overrides.
lintian --fail-on error,warning --display-level '>=warning' "$deb" || fail "lintian reports errors or warnings"

installed=0
cleanup() { if [ "$installed" = 1 ]; then dpkg --purge qm-mysql-query >/dev/null 2>&1 || true; fi; }
trap cleanup EXIT

echo "== dpkg -i"
dpkg -i "$deb"
installed=1
mapfile -t owned < <(dpkg-query -L qm-mysql-query)

unit=$(printf '%s\n' "${owned[@]}" | grep '/systemd/system/qm-mysql-query\.service$' || true)
[ -n "$unit" ] || fail "no unit in the package"
for f in /usr/bin/qm-mysql-query /usr/bin/qm-decode /usr/lib/sysusers.d/qm-mysql-query.conf \
  /usr/lib/tmpfiles.d/qm-mysql-query.conf /etc/default/qm-mysql-query /etc/quillmere/qm-mysql-query.conf; do
  [ -f "$f" ] || fail "$f not installed"
done
conffiles=$(dpkg-query -W -f='${Conffiles}' qm-mysql-query)
for f in /etc/default/qm-mysql-query /etc/quillmere/qm-mysql-query.conf; do
  grep -q "^ $f " <<<"$conffiles" || fail "$f is not a conffile"
done
getent passwd qm-agent >/dev/null || fail "user qm-agent not created"

# Owner, group and mode of the folders and the configuration.
expect_stat() {
  local got
  got=$(stat -c '%U:%G %a' "$1" 2>/dev/null) || fail "$1 missing"
  [ "$got" = "$2" ] || fail "$1 is $got, want $2"
}
expect_stat /run/quillmere "qm-agent:qm-agent 750"
expect_stat /run/lock/quillmere "qm-agent:qm-agent 750"
expect_stat /var/log/quillmere "qm-agent:adm 2750"
expect_stat /etc/quillmere/qm-mysql-query.conf "root:qm-agent 640"

echo "== systemd-analyze verify $unit"
# The other units named in After= (the database servers) need not exist; anything said about this unit counts.
verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
if grep -i 'qm-mysql-query' <<<"$verify"; then fail "systemd-analyze verify complains about the unit"; fi

echo "== systemd-analyze security --offline=true"
security=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
grep -E '^✗' <<<"$security" || true
exposure=$(sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "no exposure level in: $security"
echo "exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "exposure $exposure above 2.5"

echo "== programs"
version=$(/usr/bin/qm-mysql-query -version) || fail "qm-mysql-query -version"
echo "$version"
grep -q 'qm-mysql-query.*[0-9]\+\.[0-9]\+\.[0-9]\+' <<<"$version" || fail "no version in: $version"
# The example configuration is read by default; a malformed one would make -help fail.
/usr/bin/qm-mysql-query -help >/dev/null || fail "qm-mysql-query -help with the installed configuration"

for page in qm-mysql-query qm-decode; do
  text=$(MANPAGER=cat MANWIDTH=100 man "$page" 2>&1) || fail "man $page: $text"
  grep -q 'SYNOPSIS\|DESCRIPTION' <<<"$text" || fail "man $page has no sections"
done
MANPAGER=cat man qm-mysql-query | grep -q -- '-log-format' || fail "man qm-mysql-query lacks -log-format"
MANPAGER=cat man qm-mysql-query | grep -q -- '/etc/quillmere/qm-mysql-query.conf' || fail "man page lacks FILES"

fixture="$root/tests/data/text_session.pcap"
# awk reads to the end: leaving early would cut the pipe under qm-decode (SIGPIPE, a failure under pipefail).
binding=$(/usr/bin/qm-decode segments "$fixture" | awk '$6 == "0x002" && b == "" { b = $3 } END { print b }')
[ -n "$binding" ] || fail "no SYN in $fixture"
if grep -q '^  profile' <<<"$(/usr/bin/qm-decode --help)"; then
  echo "== qm-decode profile"
  out=$(timeout 120 /usr/bin/qm-decode profile "$fixture" --binding "$binding") || fail "qm-decode profile"
else
  echo "== qm-decode events (no profile mode in this build)"
  out=$(timeout 120 /usr/bin/qm-decode events "$fixture" --binding "$binding") || fail "qm-decode events"
fi
[ -n "$out" ] || fail "qm-decode printed nothing"
head -n 3 <<<"$out"

# What the agent leaves at run time goes on purge too: a log, a rotated log and a lock file.
install -o qm-agent -g adm -m 0640 /dev/null /var/log/quillmere/qm-mysql-query_7.log
install -o qm-agent -g adm -m 0640 /dev/null /var/log/quillmere/qm-mysql-query_7.log.20260101.1200
install -o qm-agent -g qm-agent -m 0640 /dev/null /run/lock/quillmere/qm-mysql-query_7

echo "== dpkg --purge"
dpkg --purge qm-mysql-query
installed=0
status=$(dpkg-query -W -f='${db:Status-Abbrev}' qm-mysql-query 2>/dev/null || true)
case "$status" in "" | "un "* | "pn "*) ;; *) fail "package state after purge: $status" ;; esac
left=()
for p in "${owned[@]}"; do
  # Folders shared with other packages (/usr/bin, /etc/default ...) stay; everything of our own goes.
  if [ -d "$p" ]; then
    case "$p" in */qm-mysql-query | */quillmere) [ -e "$p" ] && left+=("$p") ;; esac
  elif [ -e "$p" ] || [ -L "$p" ]; then
    left+=("$p")
  fi
done
for p in /run/quillmere /run/lock/quillmere /var/log/quillmere /etc/quillmere \
  /etc/systemd/system/multi-user.target.wants/qm-mysql-query.service; do
  [ -e "$p" ] && left+=("$p")
done
left+=($(ls /var/lib/systemd/deb-systemd-helper-enabled/ /var/lib/systemd/deb-systemd-helper-masked/ 2>/dev/null |
  grep qm-mysql-query || true))
if dpkg-statoverride --list /etc/quillmere/qm-mysql-query.conf >/dev/null 2>&1; then left+=("statoverride"); fi
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
# The user stays, as Debian does with system users: files elsewhere may still belong to it.
echo "user qm-agent kept: $(getent passwd qm-agent)"
echo "PASS"
