#!/usr/bin/env bash
# Draws the info window's picture (227 x 142 JPEG) with ffmpeg's own sources
# and filters: a night-blue gradient, the 4 x 4 slot grid with one slot on air,
# a level bar and the name. Run it again after changing the design; the JPEG
# it writes is kept in the repository.
set -euo pipefail
out="${1:-$(dirname "$0")/info.jpg}"
bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
book=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
grid=""
for r in 0 1 2 3; do
  for c in 0 1 2 3; do
    x=$((14 + c * 22)); y=$((22 + r * 22))
    colour="0x3a5f8f"
    [ "$r$c" = "12" ] && colour="0xe03030"
    grid+="drawbox=x=$x:y=$y:w=18:h=18:color=$colour:t=fill,"
  done
done
bars=""
levels=(6 10 14 20 26 30 34 30 24 28 32 36 38 34 28 22 16 12 8 5)
for i in "${!levels[@]}"; do
  h=${levels[$i]}; x=$((116 + i * 5)); y=$((96 - h))
  colour="0x40c060"; [ "$h" -ge 30 ] && colour="0xe0c040"; [ "$h" -ge 36 ] && colour="0xe04040"
  bars+="drawbox=x=$x:y=$y:w=3:h=$h:color=$colour:t=fill,"
done
ffmpeg -v error -y -f lavfi -i "color=c=0x0b1626:s=228x142:d=1" -frames:v 1 -vf "format=rgb24,crop=227:142:0:0,\
geq=r='11+18*Y/H':g='22+26*Y/H':b='38+40*Y/H',\
drawbox=x=8:y=16:w=96:h=96:color=0x1a2c44:t=fill,\
${grid}${bars}\
drawbox=x=112:y=98:w=106:h=2:color=0x7090b0:t=fill,\
drawtext=fontfile=$bold:text='Cuewell':fontcolor=white:fontsize=22:x=114:y=20,\
drawtext=fontfile=$book:text='cart player':fontcolor=0xa8c0dc:fontsize=12:x=116:y=46,\
drawtext=fontfile=$book:text='live radio  -  stage':fontcolor=0xa8c0dc:fontsize=10:x=8:y=124,\
drawtext=fontfile=$bold:text='ON AIR':fontcolor=0xff5050:fontsize=11:x=170:y=122" \
  -pix_fmt yuvj444p -q:v 3 "$out"
