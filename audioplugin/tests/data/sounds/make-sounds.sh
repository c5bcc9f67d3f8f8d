#!/usr/bin/env bash
# Regenerates the sound fixtures (committed; the tests do not run this). Each playable sound comes
# with <name>.raw: sox's own reading of it as 16-bit signed little-endian mono at its own rate.
set -euo pipefail
cd "$(dirname "$0")"
tone=(synth 0.05 sine 440 vol 0.8)
sox -D -n -r 8000 -c 1 -e u-law -b 8 sox-ulaw.au "${tone[@]}"
sox -D -n -r 8000 -c 1 -e signed-integer -b 8 sox-s8.au "${tone[@]}"
sox -D -n -r 8000 -c 1 -e signed-integer -b 16 sox-s16be.au "${tone[@]}"
sox -D -n -r 8000 -c 1 -t wavpcm -e signed-integer -b 24 sox-s24.wav "${tone[@]}"
ff() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=440:duration=0.05:sample_rate=$1" "${@:2}"; }
# Written to a pipe, the header cannot be patched afterwards: data size 0xFFFFFFFF.
ff 8000 -c:a pcm_mulaw -f au - > ffmpeg-pipe-ulaw.au
# ffmpeg's WAV writer adds a LIST chunk naming the encoder.
ff 8000 -c:a pcm_u8 ffmpeg-u8.wav
ff 16000 -ac 2 -c:a pcm_s16le ffmpeg-s16-stereo-16k.wav
ff 8000 -c:a pcm_f32le ffmpeg-float.wav
ff 8000 -ac 3 -c:a pcm_s16le ffmpeg-extensible.wav
for f in sox-ulaw.au sox-s8.au sox-s16be.au sox-s24.wav ffmpeg-pipe-ulaw.au ffmpeg-u8.wav \
         ffmpeg-s16-stereo-16k.wav; do
  sox -D "$f" -t raw -e signed-integer -b 16 -L "${f%.*}.raw" remix 1
done
