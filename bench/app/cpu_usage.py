#!/usr/bin/env python3
"""CPU use of the built tovira on the headless desktop.

    scripts/with-rig bench/app/cpu_usage.py [--build build/dev] [--seconds 10]

Two figures, each the process's user + system CPU time (all threads, from /proc/PID/stat) over
the measuring window divided by the window's wall-clock length:
  idle        overlay off, nothing happening                      (goal: < 0.2 %)
  recording with the overlay off, for comparison (what the microphone alone costs)
  recording   overlay on (TOVIRA_HUD=1) and the hotkey held, so the microphone records and the
              overlay refreshes ten times a second while speech plays into the virtual
              microphone                                          (goal: < 3 %)
The fake speech service answers on loopback; the key reaches tovira only through a .env file.
Every program is started from an argument vector.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import rig_helpers  # noqa: E402
from rig_helpers import read, stop  # noqa: E402


def wait_for(predicate, timeout=15.0, step=0.05):
    return rig_helpers.wait_for(predicate, timeout, step)

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def measure(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def start_tovira(build, work, hud):
    env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
    env.update(TOVIRA_ENV_FILE=str(work / "env"), TOVIRA_STATS_FILE=str(work / "stats.json"),
               TOVIRA_LOW_LATENCY="0", TOVIRA_REFINE="0", TOVIRA_HUD="1" if hud else "0")
    for name in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "TOVIRA_OPENAI_BASE_URL"):
        env.pop(name, None)
    log = open(work / ("hud.log" if hud else "idle.log"), "w")
    process = subprocess.Popen([str(build / "src/app/tovira")], env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    time.sleep(3.0)  # tray, listener, first paint; start-up is not what is measured
    if process.poll() is not None:
        sys.exit(f"tovira ended at start-up; see {log.name}")
    return process


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--seconds", type=float, default=10.0)
    options = parser.parse_args()
    if not os.environ.get("TOVIRA_RIG"):
        sys.exit("run inside scripts/with-rig")
    build = Path(options.build).resolve()
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        port_file = work / "port"
        server = subprocess.Popen(
            [str(build / "tests/support/fake_openai/fake-openai-server"), "--port-file",
             str(port_file), "--transcript", "benchmark text"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tovira = player = None
        try:
            port = wait_for(lambda: read(port_file).strip(), 10)
            if not port:
                sys.exit("fake service did not start")
            (work / "env").write_text(
                f"TOVIRA_OPENAI_API_KEY=bench-dummy-key\n"
                f"TOVIRA_OPENAI_BASE_URL=http://127.0.0.1:{port}/v1\n")
            speech = work / "speech.wav"
            subprocess.run(["flite", "-voice", "kal16", "-t",
                            "this sentence keeps the level bars of the overlay moving while "
                            "the benchmark measures how busy the program is " * 2,
                            "-o", str(speech)], check=True, timeout=60)

            tovira = start_tovira(build, work, hud=False)
            idle = measure(tovira.pid, options.seconds)
            stop(tovira)

            recording = {}
            for hud in (False, True):
                tovira = start_tovira(build, work, hud=hud)
                log = work / ("hud.log" if hud else "idle.log")
                if hud and "[HUD] Overlay enabled" not in read(log):
                    print("warning: the overlay did not come on:", read(log).strip(),
                          file=sys.stderr)
                subprocess.run(["xdotool", "keydown", "super+shift+space"], check=True,
                               timeout=10)
                time.sleep(0.5)
                player = subprocess.Popen(["paplay", "-d", "vmic_feed", str(speech)])
                try:
                    recording[hud] = measure(tovira.pid, options.seconds)
                finally:
                    subprocess.run(["xdotool", "keyup", "space", "shift", "super"], check=True,
                                   timeout=10)
                if "Changed to recording" not in read(log):
                    print("warning: no recording was logged", file=sys.stderr)
                stop(player)
                stop(tovira)
                time.sleep(1.0)
        finally:
            stop(player)
            stop(tovira)
            stop(server)
    print(f"idle, overlay off:            {idle:.2f} % CPU over {options.seconds:.0f} s "
          f"(goal < 0.2 %)")
    print(f"recording, overlay off:        {recording[False]:.2f} % CPU (for comparison)")
    print(f"recording, overlay refreshing: {recording[True]:.2f} % CPU over "
          f"{options.seconds:.0f} s (goal < 3 %)")


if __name__ == "__main__":
    main()
