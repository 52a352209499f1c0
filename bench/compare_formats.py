#!/usr/bin/python3
"""cuewell-play against ffmpeg on the formats of the FFmpeg file class, in the
same run: CPU time (user + system, all threads) of playing / decoding the
same 3-minute file to nothing, the median of --runs runs taken in
alternation:

  cuewell-play F             (CUEWELL_WAVEOUT=null:fast: the whole chain,
                              converted to the chain's 44.1 kHz stereo)
  ffmpeg -v error -i F -f null -

Speed is ffmpeg's CPU time over cuewell-play's (the goal is 0.8 or more).

Usage: bench/compare_formats.py [--bin build/bin] [--runs 5] [--cache DIR]
The fixtures (made by sox and ffmpeg) are kept in --cache.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_mpeg import median_cpu_seconds  # noqa: E402

FORMATS = [
    ("FLAC", "flac", ["-c:a", "flac"]),
    ("Ogg Vorbis", "ogg", ["-c:a", "libvorbis", "-q:a", "5"]),
    ("Opus", "opus", ["-c:a", "libopus", "-b:a", "128k"]),
    ("AAC (m4a)", "m4a", ["-c:a", "aac", "-b:a", "192k"]),
    ("ALAC (m4a)", "alac.m4a", ["-c:a", "alac"]),
    ("AIFF", "aiff", ["-c:a", "pcm_s16be"]),
]


def make_fixtures(cache):
    os.makedirs(cache, exist_ok=True)
    clip = os.path.join(cache, "clip.wav")
    wav = os.path.join(cache, "3min.wav")
    if not os.path.exists(clip):
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", clip, "synth",
                        "20", "pluck", "C3", "pluck", "G3", "pluck", "E4", "tremolo", "4", "30", "reverb", "40",
                        "gain", "-n", "-3"], check=True)
    if not os.path.exists(wav):
        subprocess.run(["sox", clip, wav, "repeat", "8"], check=True)
    files = []
    for name, ext, args in FORMATS:
        out = os.path.join(cache, "3min." + ext)
        if not os.path.exists(out):
            part = out + ".part." + ext.split(".")[-1]
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, *args, part], check=True)
            os.rename(part, out)
        files.append((name, out))
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "cuewell-bench-formats"))
    args = ap.parse_args()
    player = os.path.abspath(os.path.join(args.bin, "cuewell-play"))
    files = make_fixtures(args.cache)
    with tempfile.TemporaryDirectory(prefix="cuewell-formats-") as d:
        env = dict(os.environ, CUEWELL_WAVEOUT="null:fast", CUEWELL_REGISTRY=os.path.join(d, "registry.sqlite"))
        print(f"cuewell-play: {player}")
        for name, f in files:
            tools = {
                "cuewell": [player, f],
                "ffmpeg": ["ffmpeg", "-v", "error", "-nostdin", "-i", f, "-f", "null", "-"],
            }
            med = median_cpu_seconds(tools, env, args.runs)
            print(f"{name:<11} CPU  cuewell {med['cuewell']:6.3f} s   ffmpeg {med['ffmpeg']:6.3f} s   "
                  f"speed vs ffmpeg {med['ffmpeg'] / med['cuewell']:5.2f}")


if __name__ == "__main__":
    sys.exit(main())
