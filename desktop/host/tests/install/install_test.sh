#!/usr/bin/env bash
# install_test.sh BUILD SOURCE: installs the configured build into a folder
# (the component only, so that install_manifest.txt stays that of `make
# install`), checks what went where and the desktop entry as a desktop uses
# it, and uninstalls: only what was there before is left.
set -uo pipefail
build=$1
source=$2
id=io.morva.desktop
work=$(mktemp -d)
prefix="$work/prefix"
mkdir -p "$prefix"
failures=0
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}
png_size() {
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}

# A folder of the user's that is there before: it and its file stay.
mkdir -p "$prefix/share/applications"
echo keep >"$prefix/share/applications/other.desktop"

cmake --install "$build" --prefix "$prefix" --component morva-desktop >"$work/install.log" 2>&1 ||
  fail "install: $(cat "$work/install.log")"
cp "$build/install_manifest_morva-desktop.txt" "$work/manifest" || fail "no install manifest"

got=$(cd "$prefix" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
want="./bin/morva-desktop ./libexec/morva-desktop/morva-keep-awake ./share/applications/$id.desktop \
./share/applications/other.desktop ./share/icons/hicolor/128x128/apps/$id.png \
./share/icons/hicolor/256x256/apps/$id.png ./share/icons/hicolor/32x32/apps/$id.png \
./share/metainfo/$id.metainfo.xml "
[[ $got == "$want" ]] || fail "installed files: $got"
[[ -x $prefix/bin/morva-desktop && -x $prefix/libexec/morva-desktop/morva-keep-awake ]] ||
  fail "the programs are not executable"
for size in 32x32 128x128 256x256; do
  [[ $(png_size "$prefix/share/icons/hicolor/$size/apps/$id.png") == "$size" ]] || fail "the $size icon"
done
entry="$prefix/share/applications/$id.desktop"
grep -qx "Exec=$prefix/bin/morva-desktop" "$entry" || fail "Exec: $(grep Exec= "$entry")"
bash "$source/tools/check-desktop-entry.sh" "$entry" "$prefix/share/metainfo/$id.metainfo.xml" ||
  fail "the desktop entry"

cmake -DMANIFEST="$work/manifest" -P "$source/cmake/Uninstall.cmake" >"$work/uninstall.log" 2>&1 ||
  fail "uninstall: $(cat "$work/uninstall.log")"
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
[[ $left == "./share ./share/applications ./share/applications/other.desktop " ]] ||
  fail "left after uninstalling: $left"

((failures == 0)) && echo "all install cases passed"
exit $((failures > 0))
