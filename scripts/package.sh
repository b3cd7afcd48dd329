#!/usr/bin/env bash
# Builds the Debian package of qm-mysql-query (debhelper, from packaging/debian) in build/deb/ and prints the
# path of the .deb as the last line of its output.
#   scripts/package.sh            build (the compiler cache makes a rebuild of unchanged sources quick)
# The package is built from a copy of the source tree, so the work tree stays as it is. Needs the packages of
# scripts/install-deps.sh (debhelper, help2man, the build dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' src/app/options.h)
[ -n "$version" ] || { echo "package.sh: no version in src/app/options.h" >&2; exit 1; }
out="$root/build/deb"
src="$out/qm-mysql-query-$version"

rm -rf "$src"
rm -f "$out"/qm-mysql-query*.deb "$out"/qm-mysql-query*.ddeb "$out"/qm-mysql-query_*.buildinfo "$out"/qm-mysql-query_*.changes
mkdir -p "$src"
cp -a CMakeLists.txt src tools packaging "$src/"
rm -rf "$src/tools/node-client/node_modules"
cp -a packaging/debian "$src/debian"
revision=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
{
  echo "qm-mysql-query ($version) unstable; urgency=medium"
  echo
  echo "  * Build of revision $revision."
  echo
  echo " -- Quillmere Packaging <packaging@quillmere.example>  $(date -R)"
} >"$src/debian/changelog"

# The unchanged sources of an earlier package build come from the compiler cache.
export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=true
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=2}"
(cd "$src" && dpkg-buildpackage --build=binary --no-sign -j"${QM_PACKAGE_JOBS:-2}") \
  >"$out/build.log" 2>&1 || { tail -40 "$out/build.log" >&2; echo "package.sh: build failed, see $out/build.log" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb="$out/qm-mysql-query_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "package.sh: $deb not made" >&2; exit 1; }
echo "$deb"
