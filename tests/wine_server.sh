#!/bin/sh
# Starts (or stops) the one persistent wineserver that the Windows tests share.
# WINEPREFIX names the test prefix; the first start creates it.
export WINEDEBUG=-all
# No Mono or Gecko installer: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$1" in
  start)
    wineserver -p </dev/null >/dev/null 2>&1
    # wineboot returns once the prefix is ready; the server stays up until stop.
    wineboot -i </dev/null >/dev/null 2>&1
    exit 0 ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1
    exit 0 ;;
esac
exit 2
