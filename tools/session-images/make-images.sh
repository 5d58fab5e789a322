#!/usr/bin/env bash
# Draws the session screen's images into resources/images (each at 1x and @2x) with
# ImageMagick: the toolbar's icons, the modifier bar's button backgrounds, the Windows
# key and the three pointer images (each pointer's tip at the image's centre, where the
# session view places the pointer). Run it again after changing a drawing.
set -euo pipefail
out=$(cd "$(dirname "$0")/../../resources" && pwd)/images
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# draw NAME WIDTH HEIGHT ARGS...: ARGS draw at twice the size on a clear canvas.
draw() {
  local name=$1 w=$2 h=$3; shift 3
  convert -size "$((w * 2))x$((h * 2))" xc:none "$@" -strip "PNG32:$tmp/$name@2x.png"
  cp "$tmp/$name@2x.png" "$out/$name@2x.png"
  convert "$tmp/$name@2x.png" -filter Triangle -resize "${w}x${h}!" -strip "PNG32:$out/$name.png"
}

light='#E6E6E6'
# Close: a cross.
draw close2 29 49 -stroke "$light" -strokewidth 5 -draw "line 14,34 44,64" -draw "line 44,34 14,64"
# Options: three sliders.
draw options2 49 49 -stroke "$light" -strokewidth 4 \
  -draw "line 24,32 74,32" -draw "line 24,50 74,50" -draw "line 24,68 74,68" \
  -fill '#1A1A1A' -strokewidth 4 -draw "circle 60,32 60,39" -draw "circle 36,50 36,57" -draw "circle 54,68 54,75"
# Modifier bar: a key cap with the Shift arrow.
draw modifier2 49 49 -fill none -stroke "$light" -strokewidth 4 -draw "roundrectangle 20,24 78,74 8,8" \
  -fill "$light" -stroke none -draw "polygon 49,32 66,52 57,52 57,64 41,64 41,52 32,52"
# Remote keypad: a 3 x 4 grid of keys.
remote=(-fill "$light" -stroke none)
for r in 0 1 2 3; do for c in 0 1 2; do
  x=$((28 + c * 16)); y=$((20 + r * 16))
  remote+=(-draw "roundrectangle $x,$y $((x + 10)),$((y + 10)) 2,2")
done; done
draw remote2 49 49 "${remote[@]}"
# Keyboard: an outline with rows of keys.
kb=(-fill none -stroke "$light" -strokewidth 4 -draw "roundrectangle 14,30 84,70 6,6" -fill "$light" -stroke none)
for r in 0 1; do for c in 0 1 2 3 4 5; do
  x=$((21 + c * 10)); y=$((37 + r * 10))
  kb+=(-draw "rectangle $x,$y $((x + 6)),$((y + 6))")
done; done
kb+=(-draw "rectangle 31,58 67,63")
draw keyboard2 49 49 "${kb[@]}"
# Displays: two screens side by side.
draw multi-monitor 49 40 -fill none -stroke "$light" -strokewidth 4 \
  -draw "rectangle 10,18 48,46" -draw "rectangle 52,26 88,54" \
  -draw "line 29,46 29,56" -draw "line 20,58 38,58" -draw "line 70,54 70,62" -draw "line 62,64 78,64"
# Modifier buttons: a dark key (off, one-shot) and a blue one (locked).
draw blankbutton2 50 35 -fill '#2E2E2E' -stroke '#8C8C8C' -strokewidth 2 -draw "roundrectangle 2,2 97,67 12,12"
draw bluebutton2 50 35 -fill '#1D5FD1' -stroke '#8FB6FF' -strokewidth 2 -draw "roundrectangle 2,2 97,67 12,12"
# The Windows key: four panes.
draw win 26 26 -fill '#F2F2F2' -stroke none \
  -draw "rectangle 6,6 24,24" -draw "rectangle 28,6 46,24" -draw "rectangle 6,28 24,46" -draw "rectangle 28,28 46,46"
# Pointers (tip at the centre): an arrow for Mac and Windows servers, a ring for touch panels.
arrow="polygon 32,32 32,62 39,55 45,68 51,65 45,53 54,53"
draw cursormac 32 32 -fill black -stroke white -strokewidth 2.5 -draw "$arrow"
draw cursorwin 32 32 -fill white -stroke black -strokewidth 2.5 -draw "$arrow"
draw cursorvortex 32 32 -fill 'rgba(255,255,255,0.35)' -stroke white -strokewidth 3 -draw "circle 32,32 32,50" \
  -fill white -stroke none -draw "circle 32,32 32,36"
echo "images written to $out"
