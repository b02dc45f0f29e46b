#!/bin/bash
# Takes the signing service's screenshots under a private X server:
#   docs/signsvc-window.png  the window with a few requests in its list
#   docs/signsvc-pin.png     the PIN dialog open over it
# Usage: docs/make-screenshots.sh BUILD_DIR
# (run inside tests/isolated when another copy of the service may hold port
# 9990). Needs xvfb-run, xdotool and ImageMagick; with openbox installed the
# windows get their title bars.
set -euo pipefail
build=${1:?build directory}
out=$(cd "$(dirname "$0")" && pwd)

# Always on an X server of its own: xvfb-run's lets in only clients with the
# cookie it keeps in a private folder and, with -nolisten tcp, has no TCP port.
if [ -z "${SCREENSHOTS_PRIVATE_X:-}" ]; then
  SCREENSHOTS_PRIVATE_X=1 exec xvfb-run -a -s "-screen 0 800x500x24 -nolisten tcp" "$0" "$@"
fi

if command -v openbox >/dev/null; then
  openbox & wm=$!
  trap 'kill $wm 2>/dev/null || true' EXIT
  sleep 0.5
fi

"$build/root/files/bin/signsvc" & svc=$!
trap 'kill $svc ${wm:-} 2>/dev/null || true' EXIT

request() {  # one request, the reply discarded
  exec 3<>/dev/tcp/127.0.0.1/9990
  printf '%s' "$1" >&3
  cat <&3 >/dev/null || true
  exec 3<&-
}
# The first request that gets through also waits for the start-up tick.
for _ in $(seq 50); do
  bash -c 'exec 3<>/dev/tcp/127.0.0.1/9990 && printf ZAMKeepToken >&3 && cat <&3' 2>/dev/null && break
  sleep 0.1
done
request "ZAMSendToken?TOKEN=$(printf '{"TOKEN":"t-0815","SERVERIP":"127.0.0.1","SERVERPORT":"1"}' | base64 -w0)&"
request 'GetSealList?'
request 'CleanSignInfo'

# The PIN request brings the window up with the dialog.
exec 4<>/dev/tcp/127.0.0.1/9990
printf 'InputPINDlg' >&4
title='请输入USBKEY的PIN码'
for _ in $(seq 100); do
  pin=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | tail -n 1) && [ -n "$pin" ] && break
  sleep 0.1
done
win=$(xdotool search --onlyvisible --name '^同步签章服务程序$' | tail -n 1)
xdotool windowmove "$win" 40 40
xdotool windowmove "$pin" 900 900
sleep 0.5
# The window alone (frame included), then the dialog over it.
import -window root -crop 420x300+25+10 +repage "$out/signsvc-window.png"
xdotool windowmove "$pin" 260 170
xdotool windowactivate --sync "$pin" 2>/dev/null || xdotool windowfocus --sync "$pin"
# A sample PIN, typed from standard input as answer-pin does: not on a command line.
printf 'secret' | xdotool type --delay 20 --file -
sleep 0.5
import -window root -crop 560x360+25+10 +repage "$out/signsvc-pin.png"
xdotool key Escape
cat <&4 >/dev/null || true
