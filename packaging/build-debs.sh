#!/usr/bin/env bash
# The Debian packages of the tree, built by dpkg-buildpackage from debian/ on a copy of the tree
# inside OUTDIR (dpkg-buildpackage writes to the parent of the folder it builds, so nothing lands
# outside OUTDIR and the tree stays clean). The .deb files, with the .buildinfo and .changes, go
# to OUTDIR; what the build says goes to OUTDIR/build.log.
#   packaging/build-debs.sh OUTDIR [JOBS]    (`make package` runs it into build-product/packages)
# The Maintainer is debian/control's unless DEBFULLNAME and DEBEMAIL are set.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [JOBS]" >&2; exit 2; }
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is missing (make deps-package installs dpkg-dev and debhelper)" >&2
    exit 1
  }
done

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion)
work="$out/work"
tree="$work/mod-zelkor-$version"
rm -rf "$work" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes "$out/build.log"
mkdir -p "$tree"
# The tree as it is now, changes not yet committed included, without build folders or git.
tar -C "$source" --exclude=./.git --exclude='./build' --exclude='./build-*' -cf - . |
  tar -C "$tree" -xf -

if [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="$DEBFULLNAME <$DEBEMAIL>"
  sed -i "s|^Maintainer: .*|Maintainer: $maintainer|" "$tree/debian/control"
  sed -i "s|^ -- .* <[^>]*>  | -- $maintainer  |" "$tree/debian/changelog"
fi

# A make that runs this (make package, or make test through ctest) hands on its jobserver and its
# command-line variables (PREFIX, DESTDIR) in MAKEFLAGS: debian/rules gets its own.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
if ! (cd "$tree" &&
      DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$jobs" \
        dpkg-buildpackage --no-sign -b) >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "$0: dpkg-buildpackage failed; its output: $out/build.log" >&2
  exit 1
fi
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out/"
rm -rf "$work"
ls "$out"/*.deb
