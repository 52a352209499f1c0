#!/usr/bin/env python3
"""Checks what went on air in an operator session against an independent decode.

Usage: operator_session_check.py RECORDING PLAYS_FILE

RECORDING is the WAVE file the `file:` output wrote (16-bit stereo 44.1 kHz).
PLAYS_FILE lists, one per line, the carts that were played to their end, in
order: "<slot label> <decoder> <cart file>", where decoder is how the cart is
decoded independently: sox, ffmpeg, mpg123 (bit-exact expected) or
sox-resampled (a cart at another rate: close, not bit-exact).

The recording is cut into segments at every stretch of 30 ms of silence (the
output is closed between carts). Segment k must be cart k: bit for bit after
the 1 ms ramp from silence with which every delivery starts, or within 40 dB
for a resampled cart. Prints one line per cart and exits 1 on any mismatch.
"""
import array
import math
import subprocess
import sys

RATE = 44100
RAMP_SAMPLES = 2 * 45          # the delivery's 1 ms ramp, stereo samples
GAP_FRAMES = int(0.030 * RATE)  # silence between two carts at the least
QUIET = 2                      # |sample| at most this counts as silence


def samples(cmd):
    data = subprocess.run(cmd, capture_output=True, check=True).stdout
    a = array.array("h")
    a.frombytes(data[: len(data) // 2 * 2])
    return a


def decode(cart, decoder):
    if decoder == "sox":
        return samples(["sox", cart, "-t", "raw", "-e", "signed", "-b", "16", "-"])
    if decoder == "sox-resampled":
        return samples(["sox", cart, "-t", "raw", "-e", "signed", "-b", "16", "-r", str(RATE), "-c", "2", "-"])
    if decoder == "ffmpeg":
        return samples(["ffmpeg", "-v", "error", "-i", cart, "-f", "s16le", "-ac", "2", "-ar", str(RATE), "-"])
    if decoder == "mpg123":
        return samples(["mpg123", "-q", "-s", cart])
    raise SystemExit("unknown decoder " + decoder)


def segments(rec):
    """(start, end) sample indices of the stretches between silences."""
    out = []
    frames = len(rec) // 2
    start = None
    quiet = 0
    for f in range(frames):
        loud = abs(rec[2 * f]) > QUIET or abs(rec[2 * f + 1]) > QUIET
        if loud:
            if start is None:
                start = f
            quiet = 0
        elif start is not None:
            quiet += 1
            if quiet >= GAP_FRAMES:
                out.append((2 * start, 2 * (f - quiet + 1)))
                start = None
                quiet = 0
    if start is not None:
        out.append((2 * start, 2 * (frames - quiet)))
    return out


def main():
    recording, plays_file = sys.argv[1], sys.argv[2]
    rec = samples(["sox", recording, "-t", "raw", "-e", "signed", "-b", "16", "-"])
    plays = [line.rstrip("\n").split(None, 2) for line in open(plays_file, encoding="utf-8") if line.strip()]
    found = segments(rec)
    print(f"{recording}: {len(found)} segments on air, {len(plays)} carts played")
    bad = 0
    if len(found) != len(plays):
        print(f"  MISMATCH: {len(found)} segments for {len(plays)} carts")
        bad += 1
    for k, (label, decoder, cart) in enumerate(plays):
        if k >= len(found):
            break
        ref = decode(cart, decoder)
        start, end = found[k]
        # The recorded segment begins within the ramp (its first samples are
        # quiet): the lag is found on a short stretch behind the ramp, then
        # the whole cart is compared.
        def compare(lag, count, first=RAMP_SAMPLES):
            at = start - lag
            n = min(len(ref), end - at, first + count) - first
            err = sig = same = 0
            for i in range(first, first + max(n, 0)):
                d = rec[at + i] - ref[i]
                err += d * d
                sig += ref[i] * ref[i]
                same += d == 0
            return 10 * math.log10(max(sig, 1) / max(err, 1)), same, max(n, 0)
        # A cart may begin quieter than the silence threshold (an MPEG
        # decoder's first frame): the search reaches back 50 ms.
        lags = [lag for lag in range(0, 2 * int(0.050 * RATE), 2) if start - lag >= 0]
        loud = next((i for i, x in enumerate(ref) if abs(x) > 64), RAMP_SAMPLES)
        probe = max(loud, RAMP_SAMPLES)
        coarse = max(lags, key=lambda l: compare(l, 240, probe)[0])
        lag = max([l for l in lags if abs(l - coarse) <= 8], key=lambda l: compare(l, 2000, probe)[0])
        snr, same, n = compare(lag, len(ref))
        start -= lag  # where the cart began on air
        # A decoder may give a codec's whole last block where the file's
        # sample count ends earlier (ffmpeg's IMA ADPCM): up to one block short.
        slack = 2 * int(0.002 * RATE) + (2 * 2048 if decoder == "ffmpeg" else 0)
        length_ok = -slack <= (end - start) - len(ref) <= 2 * RAMP_SAMPLES + 2 * int(0.002 * RATE)
        exact = decoder != "sox-resampled"
        ok = (same == n if exact else snr >= 40.0) and length_ok
        verdict = "ok" if ok else "MISMATCH"
        print(f"  {verdict}: {label} {cart.split('/')[-1]} ({decoder}): {n} samples, "
              f"{'bit-exact' if same == n else f'{same} equal'}, {snr:.1f} dB, on air {(end - start) / 2 / RATE:.3f} s "
              f"of {len(ref) / 2 / RATE:.3f} s")
        bad += not ok
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
