#!/bin/sh
# Makes public/w.ogg, the widget's notification sound: a soft two-note chime (B5 then E6, 0.47 s),
# synthesised with sox. Run once by hand after changing it; the result is committed.
set -eu
cd "$(dirname "$0")/.."
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
sox -n -r 22050 -c 1 "$t/a.wav" synth 0.13 sine 988 fade q 0.004 0.13 0.09 vol 0.4
sox -n -r 22050 -c 1 "$t/b.wav" synth 0.34 sine 1319 fade q 0.004 0.34 0.30 vol 0.4
sox "$t/a.wav" "$t/b.wav" -C 3 public/w.ogg
