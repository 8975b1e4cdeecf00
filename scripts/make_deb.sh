#!/usr/bin/env bash
# `make deb`: a Debian package of the two programs, their man pages, the bash
# completion, the systemd user unit and the README, staged by scripts/install.sh
# from a Release build of its own (no tests) and built with dpkg-deb. Prints
# the package's path last.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${BUILD_DIR:-$root/build-deb}"
version=$(sed -n 's/^project(mavo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)

# Debian's hardening flags (stack protector, fortified calls, read-only
# relocations), as a package built by dpkg-buildpackage would have them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAVO_TESTS=OFF -DMAVO_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$build" -j "$(nproc)" --target rozediz mavoctl

stage="$build/deb/mavo"
rm -rf "$build/deb"
doc=/usr/share/doc/mavo
DESTDIR="$stage" PREFIX=/usr DOCDIR="$doc" scripts/install.sh "$build" >/dev/null
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*
gzip -9n "$stage"/usr/share/man/man*/*
install -m 0644 packaging/copyright "$stage$doc/copyright"
gzip -9nc packaging/changelog > "$stage$doc/changelog.gz"
chmod 0644 "$stage$doc/changelog.gz"

# The libraries the programs link, as Debian names them (dpkg-shlibdeps wants
# a debian/control to exist; a bare one in a scratch folder does).
scratch="$build/deb/shlibs"
mkdir -p "$scratch/debian"
printf 'Source: mavo\n\nPackage: mavo\nArchitecture: any\n' > "$scratch/debian/control"
depends=$(cd "$scratch" && dpkg-shlibdeps -O -e"$stage/usr/bin/rozediz" -e"$stage/usr/bin/mavoctl" \
    2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" packaging/control > "$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
find "$stage" -type d -exec chmod 0755 {} +

package="$build/mavo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$package" >/dev/null
echo "$package"
