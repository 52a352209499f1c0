#!/usr/bin/python3
"""CPU of the player window a user runs, idle and playing, with the lights on (or off).

The real `cuewell` on a virtual screen (Xvfb) of its own, the real-time null
device, a settings database of its own (slot 1: a pink-noise cart, the
lights on; nothing in the user's home changes). Measured from the threads'
run time in /proc/PID/task/*/stat: % of one core for the whole process and
for its main thread, first idle, then while slot 1 plays (F1 through XTest).

Usage: bench/window_cost.py [--program build/bin/cuewell] [--seconds 30] [--lights 0|1] [--perf FILE]
Needs Xvfb, xdotool, sox.
"""
import argparse
import os
import pathlib
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

KEY = "Quillworks\\Cartola"
HKCU = 0x80000001
REG_SZ, REG_DWORD = 1, 4


def write_settings(path, values):
    """The program's settings store (see platform/Registry.cpp) with values."""
    db = sqlite3.connect(path)
    db.executescript(
        "PRAGMA application_id=1131763564; PRAGMA user_version=1;"
        "CREATE TABLE reg_keys(root INTEGER NOT NULL, lpath TEXT NOT NULL, lparent TEXT NOT NULL,"
        " name TEXT NOT NULL, PRIMARY KEY(root, lpath)) WITHOUT ROWID;"
        "CREATE INDEX reg_keys_parent ON reg_keys(root, lparent);"
        "CREATE TABLE reg_values(root INTEGER NOT NULL, lkey TEXT NOT NULL, lname TEXT NOT NULL,"
        " name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
        " PRIMARY KEY(root, lkey, lname)) WITHOUT ROWID;")
    db.execute("INSERT INTO reg_keys VALUES(?,?,?,?)", (HKCU, "quillworks", "", "Quillworks"))
    db.execute("INSERT INTO reg_keys VALUES(?,?,?,?)", (HKCU, KEY.lower(), "quillworks", "Cartola"))
    for name, value in values.items():
        if isinstance(value, str):
            kind, data = REG_SZ, value.encode()
        else:
            kind, data = REG_DWORD, struct.pack("<i", int(value))
        db.execute("INSERT INTO reg_values VALUES(?,?,?,?,?,?)", (HKCU, KEY.lower(), name.lower(), name, kind, data))
    db.commit()
    db.close()


def run_times(pid):
    """(whole process, main thread) run time in clock ticks."""
    whole = main = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # a thread that ended meanwhile
        ticks = int(fields[11]) + int(fields[12])  # utime + stime
        whole += ticks
        if int(task) == pid:
            main = ticks
    return whole, main


def measure(pid, seconds):
    hz = os.sysconf("SC_CLK_TCK")
    w0, m0 = run_times(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    w1, m1 = run_times(pid)
    span = time.monotonic() - t0
    return 100.0 * (w1 - w0) / hz / span, 100.0 * (m1 - m0) / hz / span


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main():
    here = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", default=str(here / "build/bin/cuewell"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--display", default=":87")
    ap.add_argument("--lights", type=int, default=1, help="1: the lights on (default), 0: off")
    ap.add_argument("--perf", help="also record the playing window with perf into this file")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="cuewell-cost-") as tmp:
        cart = os.path.join(tmp, "cart.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", cart, "synth",
                        str(int(2 * args.seconds + 60)), "pinknoise", "vol", "0.5"], check=True)
        registry = os.path.join(tmp, "registry.sqlite")
        write_settings(registry, {"0File1": cart, "Light": args.lights, "Top": 0, "Left": 0})
        xvfb = subprocess.Popen(["Xvfb", args.display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stderr=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=args.display, CUEWELL_REGISTRY=registry, CUEWELL_WAVEOUT="null",
                   QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=tmp)
        env.pop("QT_SCALE_FACTOR", None)
        player = None
        try:
            time.sleep(1)
            player = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Cuewell$"], env=env,
                                    capture_output=True, text=True, timeout=60).stdout.split()[0]
            time.sleep(6)  # the info window goes after 4 s; the start's writes are done
            idle = measure(player.pid, args.seconds)
            before = threads(player.pid)
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
            subprocess.run(["xdotool", "key", "F1"], env=env, check=True)
            time.sleep(1)
            playing_threads = threads(player.pid)
            recorder = None
            if args.perf:
                recorder = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(player.pid), "-o", args.perf],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            playing = measure(player.pid, args.seconds)
            if recorder:
                recorder.send_signal(2)
                recorder.wait(30)
            print(f"program {args.program}, lights {'on' if args.lights else 'off'}")
            print(f"idle     {idle[0]:5.2f} % of a core (main thread {idle[1]:5.2f} %), {before} threads")
            print(f"playing  {playing[0]:5.2f} % of a core (main thread {playing[1]:5.2f} %), {playing_threads} threads")
            if playing_threads <= before:
                print("warning: no device thread appeared; the cart may not have played", file=sys.stderr)
        finally:
            if player:
                player.terminate()
                player.wait(10)
            xvfb.terminate()
            xvfb.wait(10)


if __name__ == "__main__":
    main()
