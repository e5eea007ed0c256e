#!/usr/bin/env bash
# package-check.sh BUILD: the Debian package that `make package` wrote in
# BUILD, as a user gets it: lintian finds no error, dpkg installs it, the
# installed program starts from its desktop entry, and dpkg removes it all
# again. Needs root (or sudo): it installs into the real /usr.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build}
id=io.morva.desktop
package=morva-desktop
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
debs=("$build/${package}"_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "package-check: expected one ${package}_*.deb in $build (run make package)" >&2
  exit 1
fi
deb=${debs[0]}
failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

# Errors fail; warnings are shown.
lintian --fail-on error "$deb" || fail "lintian reports errors"

installed_before=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)
if [[ $installed_before == *"install ok installed"* ]]; then
  echo "package-check: $package is installed already; it is replaced and removed" >&2
fi
$SUDO dpkg -i "$deb" || fail "dpkg -i"
files=$(dpkg-query -L "$package" 2>/dev/null | grep -v '/$' || true)
for f in /usr/bin/morva-desktop /usr/libexec/$package/morva-keep-awake /usr/share/applications/$id.desktop \
  /usr/share/metainfo/$id.metainfo.xml /usr/share/icons/hicolor/256x256/apps/$id.png; do
  grep -qx "$f" <<<"$files" || fail "$f is not in the package"
done
grep -qx "Exec=/usr/bin/morva-desktop" /usr/share/applications/$id.desktop || fail "the entry's Exec"
"$here/check-desktop-entry.sh" /usr/share/applications/$id.desktop /usr/share/metainfo/$id.metainfo.xml ||
  fail "the installed desktop entry"

$SUDO dpkg -r "$package" || fail "dpkg -r"
for f in $files; do
  [[ -e $f && ! -d $f ]] && fail "$f is left after removing the package"
done

((failures == 0)) && echo "package-check: $(basename "$deb") passed"
exit $((failures > 0))
