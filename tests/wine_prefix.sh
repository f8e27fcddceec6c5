#!/bin/sh
# The Wine side of the test suite for the Windows build:
#   wine_prefix.sh start PREFIX   creates the 32-bit Wine prefix once (timed)
#                                 and starts a wineserver that stays up, so
#                                 each test's run starts quickly
#   wine_prefix.sh stop PREFIX    ends that wineserver
set -eu
[ $# -eq 2 ] || { echo "usage: $0 start|stop PREFIX" >&2; exit 2; }
WINEPREFIX=$2
WINEARCH=win32
WINEDEBUG=-all
export WINEPREFIX WINEARCH WINEDEBUG
unset DISPLAY
case $1 in
start)
    # A server that stays up for the whole suite, started before anything
    # else in the prefix so that no short-lived server is in its way; it
    # runs on in the background and must not hold the test's output open.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true  # until an earlier one has gone
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    if [ -f "$WINEPREFIX/system.reg" ]; then
        # The prefix's services (started by the first program) stay up with
        # the server; start them here, not from a test, whose output they
        # would hold open so that the test never seemed to end.
        wineboot </dev/null >/dev/null 2>&1
    else
        started=$(date +%s)
        # No Mono or Gecko: a console program needs neither, and without a
        # display Wine would only try and fail to offer their installers.
        WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1
        # No debugger on a crash: Wine would start winedbg, which writes a
        # long report into the crashed program's standard output; the test
        # must see only the crash's exit status (0xC0000005 gives 5).
        wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
            /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
        echo "wine prefix $WINEPREFIX created in $(( $(date +%s) - started )) s"
    fi
    ;;
stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
