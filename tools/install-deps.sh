#!/usr/bin/env bash
# Installs the Debian packages the build, the tests (and with --bench, the
# benchmarks) need. Idempotent: packages already present are skipped.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libre2-dev libyaml-dev
  libbrotli-dev libssl-dev libpng-dev zlib1g-dev libdeflate-dev
  libcurl4-openssl-dev libsodium-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxtst-dev libxrandr-dev libxext-dev libxfixes-dev
  libglib2.0-dev libatspi2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
)
test_pkgs=(
  xvfb xauth x11-utils x11-xserver-utils xdotool trayer dbus-x11 xdg-utils openbox xclip
  python3-websockets python3-openssl openssl minisign
  dbus at-spi2-core
  clang-16 libclang-rt-16-dev
  # The install and package checks: the desktop's validators and lintian.
  desktop-file-utils appstream lintian
)
# tools/lint.sh: the formatter the style was set with, and the oldest
# clang-tidy that parses the code.
lint_pkgs=(clang-format-14 clang-tidy-16)
bench_pkgs=(ripgrep fd-find python3-pil libvips-tools hyperfine strace nodejs npm libxdamage-dev)

want=("${build_pkgs[@]}" "${test_pkgs[@]}" "${lint_pkgs[@]}")
if [[ "${1:-}" == "--bench" ]]; then want+=("${bench_pkgs[@]}"); fi
# The web client: its build (a node already there, of any packaging, is
# kept) and its browser tests.
if ! command -v npm >/dev/null; then want+=(nodejs npm); fi
want+=(chromium)

missing=()
for p in "${want[@]}"; do
  # A Node.js install of another origin brings its own npm.
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
