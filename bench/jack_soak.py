#!/usr/bin/python3
"""The JACK device for a long run: cuewell-play plays a looping ramp into a
dummy JACK server of this run's own (44.1 kHz, --period frames, 256 by
default) while `stress -c 2` loads the machine (--no-load: without), and
cuewell_jack_soak listens on the player's ports for --seconds (600).

A break in the ramp that is silence or a jump other than whole periods is a
dropout the player caused (its ring ran dry, or its samples came out of
order); a jump by whole periods is a cycle the listener lost while the
player's ran (the server's doing). The server's xruns (any client late, the
machine's doing as much as a client's) are counted beside it, and, with
--baseline SECONDS, first for that long on the loaded server without the
player, for comparison. Prints the listener's lines and a verdict; exit
status 1 when a break was heard.

Needs jackd (jackd2) and stress. Nothing outside a temporary folder changes.

    bench/jack_soak.py [--seconds 600] [--baseline 0] [--period 256] [--no-load] [--build build]
"""
import argparse
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave


def ramp_wave(path, frames):
    # Left and right the 16-bit ramp -32768, -32767, ... wrapping, so a file
    # of whole 65536-frame turns loops without a break.
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        turn = b"".join(struct.pack("<hh", v, v) for v in range(-32768, 32768))
        for _ in range(frames // 65536):
            w.writeframes(turn)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--period", type=int, default=256)
    ap.add_argument("--baseline", type=int, default=0)
    ap.add_argument("--no-load", action="store_true")
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    args = ap.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    server = "cuewell-soak-%d" % os.getpid()
    env = dict(os.environ, JACK_DEFAULT_SERVER=server, JACK_NO_START_SERVER="1", JACK_NO_AUDIO_RESERVATION="1",
               CUEWELL_WAVEOUT="jack:cuewell:noconnect")
    procs = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            wav = os.path.join(tmp, "ramp.wav")
            ramp_wave(wav, 65536 * 8)  # 11.9 s
            loops = args.seconds // 11 + 10
            jackd = subprocess.Popen(["jackd", "-n", server, "-d", "dummy", "-r", "44100", "-p", str(args.period)],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(jackd)
            for _ in range(200):
                if subprocess.call(["jack_lsp"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
                    break
                time.sleep(0.05)
            else:
                sys.exit("jackd did not come up")
            if not args.no_load:
                procs.append(subprocess.Popen(["stress", "-c", "2"], stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, start_new_session=True))
            load = "no load" if args.no_load else "stress -c 2"
            print("period %d, %s" % (args.period, load))
            soak = os.path.join(bin_dir, "cuewell_jack_soak")
            if args.baseline > 0:
                idle = subprocess.run([soak, "--idle", "--seconds", str(args.baseline)], env=env,
                                      stdout=subprocess.PIPE, text=True).stdout
                print("without the player: " + idle.strip())
            listener = subprocess.Popen([soak, "--seconds", str(args.seconds)],
                                        env=env, stdout=subprocess.PIPE, text=True)
            procs.append(listener)
            player = subprocess.Popen([os.path.join(bin_dir, "cuewell-play"), "--loop", str(loops), wav], env=env,
                                      cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            procs.append(player)
            out, _ = listener.communicate()
            still = player.poll() is None
            player.terminate()
            _, err = player.communicate()
            print("with the player:    " + out.strip())
            if not still:
                print("cuewell-play ended early: " + err.strip())
                sys.exit(1)
            fields = out.split()
            breaks = int(fields[fields.index("player_breaks") + 1]) if "player_breaks" in fields else -1
            print("dropouts caused by Cuewell: %d" % breaks)
            sys.exit(0 if breaks == 0 else 1)
        finally:
            for p in reversed(procs):
                if p.poll() is None:
                    if p.args[0] == "stress":
                        os.killpg(p.pid, signal.SIGTERM)
                    else:
                        p.terminate()
                    p.wait()


if __name__ == "__main__":
    main()
