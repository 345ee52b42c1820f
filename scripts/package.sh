#!/usr/bin/env bash
# Builds the Debian package of velkox and checks it with lintian (Debian 12,
# as root, from anywhere in the clone):
#
#   bash scripts/package.sh          -> build-package/velkox_<version>_amd64.deb
#
# It installs what is missing (the build packages; dpkg-dev and file for
# CPack's dpkg-shlibdeps step; lintian; lowdown for the manual page), builds a
# Release library with Debian's hardening flags and the manual page velkox(7),
# made from docs/reference.md, into build-package/, lets CPack make the .deb
# with the library stripped, and fails when lintian reports an error. Install the result with
#   apt install ./build-package/velkox_<version>_amd64.deb
# and remove it with `apt remove velkox`.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-package

scripts/install-packages.sh dpkg-dev file lintian lowdown

# The compiler and linker flags Debian builds its own packages with, all
# hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

echo "== building velkox (Release) into $build/"
rm -f "$build"/velkox_*.deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELKOX_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"$(nproc)" --target velkox velkox_manpage >/dev/null

echo "== making the Debian package (CPack)"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velkox_*.deb)

echo "== lintian $deb"
# Exits non-zero on an error; warnings and notes are shown.
lintian --info --display-info "$deb"

echo "== built $PWD/$deb"
dpkg-deb --field "$deb" Package Version Depends Recommends
echo "install it with: apt install ./$deb"
