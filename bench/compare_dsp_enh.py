#!/usr/bin/env python3
"""dsp_enh against ffmpeg's and sox's dynamics processors, on the same material in one run.

Every processor gets the same synthetic files (44.1 kHz, 16-bit stereo):

  cuewell   `cuewell-play --dsp F` into a WAVE file (CUEWELL_WAVEOUT=file:OUT:fast)
  ffmpeg    `ffmpeg -i F -af acompressor,alimiter`   (both at their defaults)
  loudnorm  `ffmpeg -i F -af loudnorm`               (EBU R128, dynamic mode)
  compand   `sox F OUT compand 0.005,0.3 ...`         (a broadcast-like curve)

and the table shows, per processor:

  pink      dB between the outputs of pink noise at -30 and -8 dBFS RMS (22 dB in)
  carts     LU between the loudest and the quietest of seven program carts
            (speech, music-like noise, pink noise, drums) spread over 17 LU in
  TP        the highest true peak (ffmpeg's ebur128) over a clipped sweep,
            clipped drums and a tone whose samples sit between its peaks
  overshoot dB over the settled level in the first 50 ms (5 ms windows) of a
            1 kHz tone stepping from -30 to -6 dBFS, and the seconds until the
            level stays within 1 dB of where it settles
  hole      dB the gain is down 300 ms after a 20 ms burst 20 dB over a tone,
            and the seconds until it is back within 1 dB
  alias     the strongest inharmonic component of tones at 11.2, 15.056 and
            19 kHz (-1 dBFS), relative to the tone
  pause     dB the noise in the pauses of speech-like material is lifted
  CPU       user + system seconds on a 3-minute file of pink noise (median of
            --runs, taken in turns; both write nowhere: null:fast and -f null),
            and cuewell-play --dsp's time over ffmpeg's

Usage: bench/compare_dsp_enh.py [--bin build/bin] [--runs 5] [--plots DIR]
With --plots, PNG pictures for the README are written there (ImageMagick's
`convert`, and sox's spectrogram): the step's and the burst's level envelopes,
the spectra of the 15 kHz tone, and a spectrogram of a sweep through dsp_enh.
Needs python3 (standard library only), ffmpeg and sox.
"""
import argparse
import array
import cmath
import math
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

RATE = 44100


# ---------------------------------------------------------------- material

def write_wav(path, samples):
    """samples: interleaved stereo floats, full scale 1.0."""
    data = array.array("h", (max(-32768, min(32767, int(round(v * 32768.0)))) for v in samples))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def read_wav(path):
    """Interleaved stereo 16-bit samples as an array of ints."""
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 2 or w.getsampwidth() != 2:
            raise RuntimeError(f"{path}: not 16-bit stereo")
        data = array.array("h")
        data.frombytes(w.readframes(w.getnframes()))
    return data


def sox_noise(d, name, seconds, kind="pinknoise"):
    path = os.path.join(d, name + ".raw")
    subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed-integer",
                    "-t", "raw", path, "synth", str(seconds), kind, "vol", "0.25"], check=True)
    data = array.array("h")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    return [v / 32768.0 for v in data]


def scaled(samples, db):
    g = 10 ** (db / 20)
    return [v * g for v in samples]


def rms_db_floats(samples):
    return 10 * math.log10(sum(v * v for v in samples) / len(samples) + 1e-30)


def tone(hz, db, seconds, phase=0.0):
    a = 10 ** (db / 20)
    out = []
    for i in range(int(seconds * RATE)):
        v = a * math.sin(2 * math.pi * hz * i / RATE + phase)
        out += (v, v)
    return out


def make_material(d):
    """The files every processor gets, by name."""
    files = {}

    def put(name, samples):
        path = os.path.join(d, name + ".wav")
        write_wav(path, samples)
        files[name] = path

    pink = sox_noise(d, "pink", 12)
    base = rms_db_floats(pink)
    put("pink_quiet", scaled(pink, -30 - base))
    put("pink_loud", scaled(pink, -8 - base))
    put("delay", [0.0] * RATE + tone(1000, -20, 1.5))
    put("step", tone(1000, -30, 3) + tone(1000, -6, 4))
    burst = tone(1000, -26, 6)
    for i in range(2 * 3 * RATE, 2 * (3 * RATE + RATE // 50)):
        burst[i] *= 10
    put("burst", burst)
    # Hot material for the true peak.
    put("isp", [max(-1.0, min(1.0, v)) for v in tone(RATE / 4, 3.0, 4, math.pi / 4)])
    sweep, phase = [], 0.0
    n = 6 * RATE
    for i in range(n):
        phase += 2 * math.pi * 20 * 1000 ** (i / n) / RATE
        v = max(-1.0, min(1.0, 2 * math.sin(phase)))
        sweep += (v, v)
    put("sweep_clipped", sweep)
    drums = drum_loop(d, 6)
    put("drums_clipped", [max(-1.0, min(1.0, v * 2.5)) for v in drums])
    for hz in (11200, 15056, 19000):
        put(f"tone_{hz}", tone(hz, -1, 3))
    # Speech-like phrases over a noise floor, for the pauses and the carts.
    voice = sox_noise(d, "voice", 16)
    floor = scaled(sox_noise(d, "floor", 16), -60 - rms_db_floats(voice[:RATE]))
    speech = []
    for i in range(16 * RATE):
        t = i / RATE
        syllable = math.sin(math.pi * (t % 0.25) / 0.25) ** 2
        on = syllable if t % 4 < 2 else 0.0
        speech += (voice[2 * i] * on * 2 + floor[2 * i], voice[2 * i + 1] * on * 2 + floor[2 * i + 1])
    put("speech_pauses", speech)
    music = sox_noise(d, "music", 12)
    for i in range(12 * RATE):
        beat = (i / RATE) % 0.5
        kick = 0.6 * math.exp(-beat * 30) * math.sin(2 * math.pi * 55 * beat)
        music[2 * i] += kick
        music[2 * i + 1] += kick
    kinds = {"speech": speech[: 2 * 12 * RATE], "music": music, "pink": pink, "drums": drum_loop(d, 12)}
    carts = [("speech", -30), ("music", -27), ("pink", -24), ("drums", -21), ("speech", -19), ("music", -16),
             ("pink", -13)]
    for k, (kind, lufs) in enumerate(carts):
        probe = os.path.join(d, "probe.wav")
        write_wav(probe, kinds[kind])
        have, _ = loudness(probe)
        put(f"cart{k}_{kind}", scaled(kinds[kind], lufs - have))
    # The long file for the CPU comparison, and a sweep for the spectrogram.
    long_path = os.path.join(d, "three_minutes.wav")
    subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed-integer", long_path,
                    "synth", "180", "pinknoise", "vol", "0.3"], check=True)
    files["three_minutes"] = long_path
    sweep_path = os.path.join(d, "sweep.wav")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed-integer", sweep_path,
                    "synth", "8", "sine", "20:20000", "vol", "-1dB"], check=True)
    files["sweep"] = sweep_path
    return files


def drum_loop(d, seconds):
    """Kick, hats, snare, hats, four beats a second, over a 55 Hz bass."""
    noise = sox_noise(d, "drumnoise", seconds, "whitenoise")
    out, low, high, last = [], 0.0, 0.0, 0.0
    for i in range(seconds * RATE):
        t = i / RATE
        beat, step = t % 0.25, int(t / 0.25) % 4
        x = noise[2 * i] * 4
        low += 0.3 * (x - low)
        high = 0.9 * (high + x - last)
        last = x
        v = 0.15 * math.sin(2 * math.pi * 55 * t)
        if step == 0:
            v += 0.4 * math.sin(2 * math.pi * (150 * beat - 210 * beat * beat)) * math.exp(-beat * 12)
        if step == 2:
            v += 0.2 * low * math.exp(-beat * 15)
        if step % 2 == 1:
            v += 0.06 * high * math.exp(-beat * 40)
        out += (v, v)
    return out


# ---------------------------------------------------------------- processors

def processors(player, registry):
    env = dict(os.environ, CUEWELL_REGISTRY=registry)
    compand = ["compand", "0.005,0.3", "6:-70,-70,-50,-40,-30,-24,-20,-19,0,-14", "-2", "-90"]
    return {
        "cuewell": lambda src, dst: [[player, "--dsp", src],
                                     dict(env, CUEWELL_WAVEOUT=f"file:{dst}:fast" if dst else "null:fast")],
        "ffmpeg": lambda src, dst: [["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-af",
                                     "acompressor,alimiter", "-c:a", "pcm_s16le", "-ar", str(RATE)] +
                                    ([dst] if dst else ["-f", "null", "-"]), None],
        "loudnorm": lambda src, dst: [["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-af", "loudnorm",
                                       "-c:a", "pcm_s16le", "-ar", str(RATE), dst], None],
        "compand": lambda src, dst: [["sox", src, "-b", "16", dst] + compand, None],
    }


def run(cmd_env, quiet=True):
    cmd, env = cmd_env
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL if quiet else None, check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


# ---------------------------------------------------------------- meters

def loudness(path):
    """Integrated loudness (LUFS) and true peak (dBTP) by ffmpeg's ebur128."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-nostats", "-i", path, "-af", "ebur128=peak=true", "-f", "null",
                          "-"], capture_output=True, text=True, check=True).stderr
    summary = out[out.rfind("Summary:"):]
    lufs = float(re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary).group(1))
    peak = float(re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1))
    return lufs, peak


def envelope(samples, start, stop, window):
    """RMS in dB of windows of `window` frames from frame start to stop."""
    out = []
    for at in range(start, stop, window):
        seg = samples[2 * at:2 * (at + window)]
        if not seg:
            break
        out.append(10 * math.log10(sum(v * v for v in seg) / len(seg) / 32768.0 ** 2 + 1e-30))
    return out


def delay_of(samples):
    """Frames by which a processor delays: the "delay" file is half a second
    of digital silence, then a tone."""
    for i in range(len(samples) // 2):
        if abs(samples[2 * i]) > 300:
            return max(0, i - RATE // 2)
    return 0


def fft(a):
    n = len(a)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j ^= bit
        if i < j:
            a[i], a[j] = a[j], a[i]
    length = 2
    while length <= n:
        w = cmath.exp(-2j * math.pi / length)
        half = length // 2
        twiddles = [w ** k for k in range(half)]
        for i in range(0, n, length):
            for k in range(half):
                u, v = a[i + k], a[i + k + half] * twiddles[k]
                a[i + k], a[i + k + half] = u + v, u - v
        length <<= 1
    return a


def spectrum(samples, n=16384, start=2 * RATE):
    """Magnitudes in dB of n frames of the left channel from frame start
    (a file may end in silence), Blackman-Harris window."""
    x = []
    for i in range(n):
        p = 2 * math.pi * i / (n - 1)
        w = 0.35875 - 0.48829 * math.cos(p) + 0.14128 * math.cos(2 * p) - 0.01168 * math.cos(3 * p)
        x.append(complex(w * samples[2 * (start + i)], 0))
    a = fft(x)
    return [20 * math.log10(abs(a[b]) + 1e-9) for b in range(n // 2)]


def worst_spur(samples, hz, n=16384):
    mags = spectrum(samples, n)
    binhz = RATE / n
    tone_db, worst = -400.0, -400.0
    for b, m in enumerate(mags[1:], 1):
        f = b * binhz
        if abs(f - hz) <= 8 * binhz:
            tone_db = max(tone_db, m)
            continue
        if any(abs(f - k * hz) <= 8 * binhz for k in range(2, int(RATE / 2 / hz) + 2)):
            continue
        worst = max(worst, m)
    return worst - tone_db


def measure(outputs, files):
    """The table's row for one processor."""
    r = {}
    delay = delay_of(read_wav(outputs["delay"]))
    r["pink"] = abs(loudness(outputs["pink_loud"])[0] - loudness(outputs["pink_quiet"])[0])
    carts = [loudness(outputs[k])[0] for k in sorted(outputs) if k.startswith("cart")]
    r["carts"] = max(carts) - min(carts)
    r["tp"] = max(loudness(outputs[k])[1] for k in ("isp", "sweep_clipped", "drums_clipped"))
    # Step: 5 ms windows.
    step = read_wav(outputs["step"])
    w = RATE // 200
    env = envelope(step, 3 * RATE + delay, 3 * RATE + delay + 4 * RATE - w, w)
    settled = statistics.mean(env[400:600])
    r["overshoot"] = max(env[:10]) - settled
    r["settle"] = max((i + 1 for i, v in enumerate(env) if abs(v - settled) > 1), default=0) * w / RATE
    r["step_env"] = (delay, envelope(step, 2 * RATE, 5 * RATE, w))
    # Burst: the tone's level before, 300 ms after, and the recovery.
    burst = read_wav(outputs["burst"])
    benv = envelope(burst, delay, 6 * RATE - RATE // 10, w)
    before = statistics.mean(benv[400:580])
    end = (3 * RATE + RATE // 50) // w
    r["hole"] = before - statistics.mean(benv[end + 58:end + 62])
    r["recover"] = max((i + 1 for i, v in enumerate(benv[end:]) if before - v > 1), default=0) * w / RATE
    r["burst_env"] = benv[2 * 200:4 * 200]
    r["alias"] = max(worst_spur(read_wav(outputs[f"tone_{hz}"]), hz) for hz in (11200, 15056, 19000))
    r["spectrum"] = spectrum(read_wav(outputs["tone_15056"]))
    # Noise in the pauses, from half a second into each.
    speech_in, speech_out = read_wav(files["speech_pauses"]), read_wav(outputs["speech_pauses"])
    lifts = []
    for pause in (6, 10, 14):
        a, b = int((pause + 0.5) * RATE), (pause + 2) * RATE - RATE // 10
        lifts.append(envelope(speech_out, a + delay, b + delay, b - a)[0] - envelope(speech_in, a, b, b - a)[0])
    r["pause"] = max(lifts)
    return r


# ---------------------------------------------------------------- plots

COLOURS = {"input": "gray60", "cuewell": "red3", "ffmpeg": "blue", "loudnorm": "green4", "compand": "orange2"}


def plot(path, title, xlabel, ylabel, series, xr, yr, xticks, yticks, size=(760, 380)):
    """A line plot drawn by ImageMagick: series is [(label, xs, ys)]."""
    w, h = size
    left, right, top, bottom = 70, 20, 36, 50
    pw, ph = w - left - right, h - top - bottom

    def px(x):
        return left + (x - xr[0]) / (xr[1] - xr[0]) * pw

    def py(y):
        return top + (yr[1] - max(yr[0], min(yr[1], y))) / (yr[1] - yr[0]) * ph

    mvg = [f"viewbox 0 0 {w} {h}", "fill white", f"rectangle 0,0 {w},{h}", "font-size 13"]
    for x in xticks:
        mvg += ["stroke gray88", f"line {px(x):.1f},{top} {px(x):.1f},{top + ph}", "stroke none", "fill black",
                f"text {px(x) - 3.5 * len(f'{x:g}'):.1f},{top + ph + 18} '{x:g}'"]
    for y in yticks:
        mvg += ["stroke gray88", f"line {left},{py(y):.1f} {left + pw},{py(y):.1f}", "stroke none", "fill black",
                f"text {left - 40},{py(y) + 4:.1f} '{y:g}'"]
    mvg += ["fill none", "stroke black", f"rectangle {left},{top} {left + pw},{top + ph}"]
    for k, (label, xs, ys) in enumerate(series):
        points = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(xs, ys) if xr[0] <= x <= xr[1])
        mvg += [f"stroke {COLOURS.get(label, 'black')}", "stroke-width 1.5", "fill none", f"polyline {points}",
                "stroke-width 1", "stroke none", f"fill {COLOURS.get(label, 'black')}",
                f"text {left + 10 + 110 * k},{top - 10} '{label}'"]
    mvg += ["fill black", f"text {left + pw / 2 - 20},{h - 12} '{xlabel}'", f"text 8,{top - 10} '{ylabel}'"]
    mvg_path = path + ".mvg"
    with open(mvg_path, "w") as f:
        f.write("\n".join(mvg) + "\n")
    # The title goes on a strip above the plot.
    subprocess.run(["convert", f"mvg:{mvg_path}", "-gravity", "north", "-background", "white", "-splice", "0x24",
                    "-pointsize", "15", "-annotate", "+0+4", title, "-colors", "32", "PNG8:" + path], check=True)
    os.remove(mvg_path)


def make_plots(rows, files, outputs, d, plots):
    os.makedirs(plots, exist_ok=True)
    w = RATE // 200
    step_in = read_wav(files["step"])
    series = [("input", [2 + i * w / RATE for i in range(600)], envelope(step_in, 2 * RATE, 5 * RATE, w))]
    for name, r in rows.items():
        delay, env = r["step_env"]
        series.append((name, [2 + (i * w - delay) / RATE for i in range(len(env))], env))
    plot(os.path.join(plots, "step.png"), "1 kHz tone stepping from -30 to -6 dBFS at 3 s: level (5 ms RMS)",
         "seconds", "dBFS", series, (2.5, 4.5), (-45, 0), [2.5, 3, 3.5, 4, 4.5], [-40, -30, -20, -10, 0])
    burst_in = read_wav(files["burst"])
    series = [("input", [2 + i * w / RATE for i in range(400)], envelope(burst_in, 2 * RATE, 4 * RATE, w))]
    for name, r in rows.items():
        series.append((name, [2 + i * w / RATE for i in range(len(r["burst_env"]))], r["burst_env"]))
    plot(os.path.join(plots, "burst.png"), "20 ms burst, 20 dB over a -26 dBFS tone at 3 s: level (5 ms RMS)",
         "seconds", "dBFS", series, (2.8, 4.0), (-40, 0), [2.8, 3, 3.2, 3.4, 3.6, 3.8, 4], [-40, -30, -20, -10, 0])
    binhz = RATE / 16384
    tone_in = spectrum(read_wav(files["tone_15056"]))
    series = []
    for name, mags in [("input", tone_in), ("ffmpeg", rows["ffmpeg"]["spectrum"]),
                       ("cuewell", rows["cuewell"]["spectrum"])]:
        top = max(mags)
        series.append((name, [b * binhz / 1000 for b in range(len(mags))], [m - top for m in mags]))
    plot(os.path.join(plots, "spectrum.png"), "15,056 Hz tone at -1 dBFS: spectrum relative to the tone",
         "kHz", "dB", series, (0, 22.05), (-140, 0), [0, 5, 10, 15, 20], [-120, -100, -80, -60, -40, -20, 0])
    subprocess.run(["sox", outputs["cuewell"]["sweep"], "-n", "trim", "0", "8", "remix", "1", "spectrogram", "-x", "760",
                    "-y", "300",
                    "-z", "120", "-t", "sweep 20 Hz .. 20 kHz at -1 dBFS through dsp_enh", "-o",
                    os.path.join(plots, "sweep.png")], check=True)
    subprocess.run(["convert", os.path.join(plots, "sweep.png"), "-colors", "64", "PNG8:" + os.path.join(plots, "sweep.png")],
                   check=True)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--plots", help="folder for the README's PNG plots")
    args = ap.parse_args()
    player = os.path.abspath(os.path.join(args.bin, "cuewell-play"))
    for tool in ("ffmpeg", "sox"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    if not os.path.exists(player):
        sys.exit(f"{player} not found: build cuewell-play first")
    with tempfile.TemporaryDirectory(prefix="cuewell-dsp-") as d:
        print("making the material ...", file=sys.stderr)
        files = make_material(d)
        procs = processors(player, os.path.join(d, "registry.sqlite"))
        outputs = {}
        for name, make in procs.items():
            outputs[name] = {}
            for key, src in files.items():
                if key == "three_minutes":
                    continue
                dst = os.path.join(d, f"{name}-{key}.wav")
                run(make(src, dst))
                outputs[name][key] = dst
        rows = {}
        for name in procs:
            print(f"measuring {name} ...", file=sys.stderr)
            rows[name] = measure(outputs[name], files)
        # CPU on the 3-minute file, in turns.
        cpu = {name: [] for name in ("cuewell", "ffmpeg")}
        wall = {name: [] for name in cpu}
        plain = []
        for _ in range(args.runs):
            for name in cpu:
                # Both write nowhere: the time is the processing's.
                wl, c = run(procs[name](files["three_minutes"], None))
                cpu[name].append(c)
                wall[name].append(wl)
            plain.append(run([[player, files["three_minutes"]], dict(os.environ, CUEWELL_WAVEOUT="null:fast",
                                                                       CUEWELL_REGISTRY=os.path.join(d, "r.sqlite"))])[0])
        print(f"{'':10} {'pink':>6} {'carts':>6} {'TP':>6} {'overshoot':>14} {'hole':>13} {'alias':>7} {'pause':>6}")
        print(f"{'':10} {'dB':>6} {'LU':>6} {'dBTP':>6} {'dB':>7} {'s':>6} {'dB':>6} {'s':>6} {'dB':>7} {'dB':>6}")
        for name, r in rows.items():
            print(f"{name:10} {r['pink']:6.1f} {r['carts']:6.1f} {r['tp']:6.1f} {r['overshoot']:7.1f} {r['settle']:6.2f} "
                  f"{r['hole']:6.1f} {r['recover']:6.2f} {r['alias']:7.1f} {r['pause']:6.1f}")
        mc, mf = statistics.median(cpu["cuewell"]), statistics.median(cpu["ffmpeg"])
        wc, wf = statistics.median(wall["cuewell"]), statistics.median(wall["ffmpeg"])
        print(f"\n3-minute file, median of {args.runs} (CPU = user + system seconds):")
        print(f"  cuewell-play --dsp (null:fast)       CPU {mc:6.2f}  wall {wc:6.2f}  ({180 / wc:5.0f}x real time)")
        print(f"  ffmpeg acompressor,alimiter (null)   CPU {mf:6.2f}  wall {wf:6.2f}  ({180 / wf:5.0f}x real time)")
        print(f"  cuewell-play without --dsp (null)                 wall {statistics.median(plain):6.2f}")
        print(f"  --dsp over ffmpeg: wall {wc / wf:.2f}, CPU {mc / mf:.2f}")
        if args.plots:
            if not shutil.which("convert"):
                sys.exit("the plots need ImageMagick's convert")
            make_plots(rows, files, outputs, d, args.plots)
            print(f"plots in {args.plots}", file=sys.stderr)


if __name__ == "__main__":
    main()
