#!/usr/bin/env python3
"""cuewell-play against mpg123 and ffmpeg on MPEG files, in the same run.

  3-minute CBR   lame -b 128, with its Info header
  60-minute VBR  lame -V2 -t: no Xing header, so the length is measured

For each file and tool: CPU time (user + system, all threads) of decoding
the whole file to nothing, the median of --runs runs taken in alternation:

  cuewell-play F                  (CUEWELL_WAVEOUT=null:fast)
  mpg123 -q -w /dev/null F
  ffmpeg -v error -i F -f null -

Then the time to first audio on the 60-minute file: from the start of the
process to the first decoded byte on a pipe (cuewell-play through
file:FIFO:fast, the first byte behind the WAVE header; mpg123 -s to stdout).

With --baseline DIR, the cuewell-play in DIR (an earlier build) is run
too, in the same alternation, for a before / after in one run.

Usage: bench/compare_mpeg.py [--bin build/bin] [--baseline DIR] [--runs 5] [--cache DIR]
The fixtures are made once in --cache (default: a folder under /tmp) and
kept, since encoding an hour of sound takes a minute.
"""
import argparse
import os
import resource
import select
import statistics
import subprocess
import sys
import tempfile
import time


def cpu_seconds(cmd, env):
    """User + system seconds of one run of cmd (all its threads)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def median_cpu_seconds(tools, env, runs):
    """The median CPU seconds of each named command over runs runs, the
    commands taken in alternation (so that a busier moment weighs on all)."""
    times = {k: [] for k in tools}
    for _ in range(runs):
        for k, cmd in tools.items():
            times[k].append(cpu_seconds(cmd, env))
    return {k: statistics.median(v) for k, v in times.items()}


def first_bytes(cmd, env, path, skip):
    """Seconds from the start of cmd until byte skip + 1 arrives on path (a
    FIFO, or None for cmd's stdout). The process is then ended."""
    t0 = time.perf_counter()
    if path is None:
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        fd = p.stdout.fileno()
    else:
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fd = os.open(path, os.O_RDONLY)
    got = 0
    try:
        while got <= skip:
            r, _, _ = select.select([fd], [], [], 10)
            if not r:
                raise RuntimeError("no audio within 10 s: " + " ".join(cmd))
            chunk = os.read(fd, 65536)
            if not chunk:
                raise RuntimeError("output ended early: " + " ".join(cmd))
            got += len(chunk)
        return time.perf_counter() - t0
    finally:
        p.kill()
        p.wait()
        if path is not None:
            os.close(fd)


def make_fixtures(cache):
    os.makedirs(cache, exist_ok=True)
    clip = os.path.join(cache, "clip.wav")
    cbr = os.path.join(cache, "cbr-3min.mp3")
    vbr = os.path.join(cache, "vbr-60min-noxing.mp3")
    fmt = ["-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer"]
    if not os.path.exists(clip):
        subprocess.run(["sox", "-n", *fmt, clip, "synth", "20", "pluck", "C3", "pluck", "G3", "pluck", "E4",
                        "tremolo", "4", "30", "reverb", "40", "gain", "-n", "-3"], check=True)
    for out, seconds, lame in ((cbr, 180, ["-b", "128"]), (vbr, 3600, ["-V2", "-t"])):
        if os.path.exists(out):
            continue
        wav = out + ".wav"
        subprocess.run(["sox", clip, wav, "repeat", str(seconds // 20 - 1)], check=True)
        subprocess.run(["lame", "--quiet", *lame, wav, out + ".part"], check=True)
        os.rename(out + ".part", out)
        os.remove(wav)
    return cbr, vbr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--baseline", help="folder of an earlier cuewell-play, measured beside it")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "cuewell-bench-mpeg"))
    args = ap.parse_args()
    player = os.path.abspath(os.path.join(args.bin, "cuewell-play"))
    baseline = os.path.abspath(os.path.join(args.baseline, "cuewell-play")) if args.baseline else None
    cbr, vbr = make_fixtures(args.cache)
    with tempfile.TemporaryDirectory(prefix="cuewell-mpeg-") as d:
        env = dict(os.environ, CUEWELL_WAVEOUT="null:fast", CUEWELL_REGISTRY=os.path.join(d, "registry.sqlite"))
        print(f"cuewell-play: {player}")
        if baseline:
            print(f"baseline:     {baseline}")
        for name, f in (("3 min CBR", cbr), ("60 min VBR", vbr)):
            tools = {
                "cuewell": [player, f],
                "mpg123": ["mpg123", "-q", "-w", "/dev/null", f],
                "ffmpeg": ["ffmpeg", "-v", "error", "-nostdin", "-i", f, "-f", "null", "-"],
            }
            if baseline:
                tools["baseline"] = [baseline, f]
            med = median_cpu_seconds(tools, env, args.runs)
            print(f"{name:<11} CPU  cuewell {med['cuewell']:7.3f} s   mpg123 {med['mpg123']:7.3f} s   "
                  f"ffmpeg {med['ffmpeg']:7.3f} s   cuewell/mpg123 {med['cuewell'] / med['mpg123']:5.2f}   "
                  f"cuewell/ffmpeg {med['cuewell'] / med['ffmpeg']:5.2f}")
            if baseline:
                print(f"{'':<11}      baseline {med['baseline']:7.3f} s   baseline/mpg123 {med['baseline'] / med['mpg123']:5.2f}")
        fifo = os.path.join(d, "out.fifo")
        os.mkfifo(fifo)
        ours, theirs, before = [], [], []
        for _ in range(max(args.runs, 9)):
            ours.append(first_bytes([player, vbr], dict(env, CUEWELL_WAVEOUT=f"file:{fifo}:fast"), fifo, 44))
            theirs.append(first_bytes(["mpg123", "-q", "-s", vbr], env, None, 0))
            if baseline:
                before.append(first_bytes([baseline, vbr], dict(env, CUEWELL_WAVEOUT=f"file:{fifo}:fast"), fifo, 44))
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"60 min VBR  first audio  cuewell {a * 1000:6.1f} ms   mpg123 {b * 1000:6.1f} ms   ratio {a / b:5.2f}")
        if baseline:
            c = statistics.median(before)
            print(f"{'':<11} first audio  baseline {c * 1000:6.1f} ms   ratio {c / b:5.2f}")


if __name__ == "__main__":
    sys.exit(main())
