#!/usr/bin/env python3
"""cuewell-play against sox, each pair measured in the same run.

  start-up   `cuewell-play --help`                  vs `sox --help`
  0.1 s file `cuewell-play F` (null:fast)          vs `sox F -n`
  3 minutes  `cuewell-play --volume 8192 F` (null:fast)
                                                    vs `sox F -t wav /dev/null vol 0.5`
             (the same work: read, scale, write)
  real time  context switches per second of `cuewell-play` on the real-time
             null device (all threads, voluntary and involuntary)

Usage: bench/compare_with_sox.py [--bin build/bin] [--seconds 60] [--runs 20]
Wall times are medians of --runs runs (5 for the 3-minute file), taken in
alternation so that both tools see the same machine load.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, env=None):
    """Wall seconds of one run; raises when the command fails."""
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def compare(name, ours, theirs, runs, env):
    a, b = [], []
    for _ in range(runs):
        a.append(run(ours, env))
        b.append(run(theirs, env))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name:<12} cuewell {ma * 1000:9.1f} ms   sox {mb * 1000:9.1f} ms   ratio {ma / mb:5.2f}")
    return ma, mb


def context_switches(cmd, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    vol = after.ru_nvcsw - before.ru_nvcsw
    invol = after.ru_nivcsw - before.ru_nivcsw
    return (vol + invol) / wall, vol / wall, invol / wall, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--seconds", type=int, default=60, help="length of the real-time run")
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    player = os.path.abspath(os.path.join(args.bin, "cuewell-play"))
    env = dict(os.environ, CUEWELL_WAVEOUT="null:fast")
    with tempfile.TemporaryDirectory(prefix="cuewell-sox-") as d:
        env["CUEWELL_REGISTRY"] = os.path.join(d, "registry.sqlite")
        short = os.path.join(d, "short.wav")
        long = os.path.join(d, "three-minutes.wav")
        realtime = os.path.join(d, "realtime.wav")
        fmt = ["-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer"]
        subprocess.run(["sox", "-n", *fmt, short, "synth", "0.1", "sine", "440"], check=True)
        subprocess.run(["sox", "-n", *fmt, long, "synth", "180", "sine", "440", "sine", "660", "vol", "0.5"],
                       check=True)
        subprocess.run(["sox", "-n", *fmt, realtime, "synth", str(args.seconds), "sine", "440"], check=True)
        print(f"cuewell-play: {player}")
        compare("--help", [player, "--help"], ["sox", "--help"], args.runs, env)
        compare("0.1 s file", [player, short], ["sox", short, "-n"], args.runs, env)
        a, b = compare("3 minutes", [player, "--volume", "8192", long],
                       ["sox", long, "-t", "wav", "/dev/null", "vol", "0.5"], 5, env)
        print(f"{'':<12} cuewell {180 / a:7.0f}x real time   sox {180 / b:7.0f}x real time")
        rt = dict(env, CUEWELL_WAVEOUT="null")
        total, vol, invol, wall = context_switches([player, realtime], rt)
        print(f"real time    {args.seconds} s file in {wall:.1f} s: {total:.0f} context switches/s "
              f"({vol:.0f} voluntary, {invol:.0f} involuntary)")


if __name__ == "__main__":
    sys.exit(main())
