#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test every preset.
# Idempotent: prints nothing and changes nothing when everything is already there.
set -euo pipefail

# What a minimal Debian 12 root (debootstrap --variant=minbase) lacks for the tests too:
# `file` for CPack's Debian generator, CA certificates for npm's registry.
packages=(
  build-essential cmake ninja-build pkg-config git file ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64 llvm
  wine wine32:i386 wine64
  python3 python3-numpy python3-pytest python3-matplotlib python3-jsonschema
  python3-venv python3-build python3-setuptools python3-wheel
  libusb-1.0-0-dev umockdev libumockdev-dev
  libhdf5-dev hdf5-tools python3-h5py nlohmann-json3-dev
  zip unzip debootstrap
  mono-mcs mono-runtime nunit-console libnunit-cil-dev
  libwebsocketpp-dev libasio-dev nlohmann-json3-dev chromium
  nats-server libnats-dev openssl python3-cryptography
)
# Node.js and npm build the live view's page and drive its browser test. A machine whose
# node comes from elsewhere keeps it: Debian's npm would not install beside it.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Wine's 32-bit half lives in the i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The live view's page: uPlot and, for its browser test, puppeteer-core, exactly as the
# lockfile pins them. Installed again only when the lockfile changed since.
web="$(cd "$(dirname "$0")/../tools/quelbrin/web" && pwd)"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "setup: npm ci in tools/quelbrin/web" >&2
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
    cp package-lock.json node_modules/.installed-lock.json)
fi
