#!/usr/bin/env bash
# The Debian package in a clean Debian 12 root: made by CPack, installed there with
# `apt-get install ./quelbrin_*.deb`, after which, on this root without a module, `quelbrin
# list` and Python find none through the system's kit, which says it is the libusb kit; and,
# with the simulated kit chosen (LD_LIBRARY_PATH=/usr/lib/quelbrin/kits/sim), `quelbrin
# list` finds the simulated module, the example builds with pkg-config alone and runs, and
# `import quelbrin` streams.
#
#   package_test_deb.sh BUILD_DIR SOURCE_DIR
#
# The root comes from debootstrap once and is kept as a tarball in BUILD_DIR/debroot (its
# name carries what it holds, so a changed list makes a new one); every run unpacks a fresh
# copy. QUELBRIN_DEBIAN_MIRROR chooses the mirror (default http://deb.debian.org/debian).
# chroot needs root: the test uses sudo -n when it is not run as root.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
mirror=${QUELBRIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What a user of the package has beside it (a C compiler, pkg-config, Python 3) and what it
# depends on, so that installing it needs no network.
include=gcc,libc6-dev,pkg-config,python3,libusb-1.0-0
work=$build/debroot
cache=$work/bookworm-minbase-$(echo "$include" | md5sum | cut -c1-8).tar
root=$work/root

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "chroot needs root (or sudo without a password)" >&2; exit 1; }
  sudo=(sudo -n)
fi

cpack_out=$(cpack --config "$build/CPackConfig.cmake" -G DEB 2>&1) || {
  echo "$cpack_out" >&2; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$build/deb/quelbrin_${version}_amd64.deb
[ -f "$deb" ] || { echo "CPack made no $(basename "$deb"): $cpack_out" >&2; exit 1; }

mkdir -p "$work"
if [ ! -f "$cache" ]; then
  "${sudo[@]}" rm -rf "$work/bootstrap" "$work"/bookworm-minbase-*.tar
  echo "debootstrap of Debian 12 (minbase, $include) from $mirror, once" >&2
  "${sudo[@]}" debootstrap --variant=minbase --include="$include" bookworm "$work/bootstrap" "$mirror" \
    > "$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  "${sudo[@]}" chroot "$work/bootstrap" apt-get clean
  "${sudo[@]}" tar -C "$work/bootstrap" -cf "$cache.new" .
  mv "$cache.new" "$cache"
  "${sudo[@]}" rm -rf "$work/bootstrap"
fi

"${sudo[@]}" rm -rf "$root"
mkdir -p "$root"
"${sudo[@]}" tar -C "$root" -xf "$cache"
cleanup() { "${sudo[@]}" rm -rf "$root"; }
trap cleanup EXIT
"${sudo[@]}" cp "$deb" "$source/examples/first_acquisition.c" "$source/tests/abi/installed_python.py" "$root/tmp/"
in_root() {
  "${sudo[@]}" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"
}

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Everything the package depends on is in the root already: apt needs no network here.
in_root apt-get install -y -q --no-install-recommends "./tmp/$(basename "$deb")" > "$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; exit 1; }
in_root dpkg -s quelbrin | grep -q '^Status: install ok installed' || fail "dpkg does not call quelbrin installed"

# Installing the product never makes a simulated module appear.
rc=0
listed=$(in_root quelbrin list 2>"$work/list.err") || rc=$?
[ "$rc" -eq 0 ] && [ -z "$listed" ] || fail "quelbrin list with the system's kit said: $listed $(cat "$work/list.err") (exit $rc)"
grep -q "kit: libusb kit .*, real modules" "$work/list.err" || fail "quelbrin list does not name the libusb kit: $(cat "$work/list.err")"
out=$(in_root sh -c 'cd /tmp && python3 installed_python.py /usr system' 2>&1) || true
case $out in *"libusb kit"*"(real modules), modules: []"*) ;; *) fail "the Python package with the system's kit said: $out" ;; esac

# Asked for, the simulated kit serves its module.
sim=LD_LIBRARY_PATH=/usr/lib/quelbrin/kits/sim
out=$(in_root env "$sim" quelbrin list 2>"$work/list-sim.err") || true
[ "$out" = "0" ] && grep -q "kit: simulated kit .*, simulated modules" "$work/list-sim.err" ||
  fail "quelbrin list with the simulated kit said: $out $(cat "$work/list-sim.err")"

out=$(in_root env "$sim" sh -c 'cd /tmp && cc first_acquisition.c $(pkg-config --cflags --libs quelbrin) -o first_acquisition && ./first_acquisition 3000' 2>&1) || true
case $out in *"3000 samples of channel 0"*) ;; *) fail "the example with pkg-config and the simulated kit said: $out" ;; esac

out=$(in_root env "$sim" sh -c 'cd /tmp && python3 installed_python.py /usr' 2>&1) || true
case $out in *"5000 counter samples"*"simulated kit"*) ;; *) fail "the Python package with the simulated kit said: $out" ;; esac

for f in /usr/include/quelbrin.h /usr/include/quelbrin.hpp /usr/lib/pkgconfig/quelbrin.pc /usr/lib/udev/rules.d/60-quelbrin.rules \
         /usr/lib/libwdapi1021.so /usr/lib/quelbrin/kits/sim/libwdapi1021.so /usr/lib/cmake/Quelbrin/QuelbrinConfig.cmake; do
  [ -e "$root$f" ] || fail "the package did not install $f"
done

in_root apt-get remove -y -q quelbrin > "$work/apt-remove.log" 2>&1 || fail "apt-get remove quelbrin failed"
left=$(cd "$root" && ls -d usr/bin/quelbrin usr/lib/libquelbrin.so usr/lib/python3/dist-packages/quelbrin 2>/dev/null || true)
[ -z "$left" ] || fail "apt-get remove left: $left"

[ $failed -eq 0 ] || exit 1
echo "$(basename "$deb") installs in a clean Debian 12 root: no module through the system's (libusb) kit; with the simulated kit quelbrin list, pkg-config build, Python stream; removal"
