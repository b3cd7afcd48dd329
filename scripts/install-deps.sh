#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages. Idempotent and non-interactive.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev
  libpcap-dev zlib1g-dev libre2-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  tcpdump tshark openssl
  mariadb-server mariadb-client libmariadb-dev sysbench
  python3 golang-go
  tinyproxy microsocks libgoogle-perftools-dev
  percona-toolkit
  libmicrohttpd-dev libprotobuf-dev protobuf-compiler prometheus
  libncurses-dev tmux
  debhelper help2man lintian man-db systemd
)

# Node.js (for the connector sessions) comes with the machine image on the project's machines; Debian's
# package serves where it does not.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then PKGS+=(nodejs npm); fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer once, non-interactively.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
