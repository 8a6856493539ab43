#!/usr/bin/env python3
"""Release-to-text latency of the built tovira, on the headless desktop.

    scripts/with-rig bench/app/release_latency.py [--build build/dev] [--runs 10]

Instant fake speech service on loopback, refinement off. For each mode it holds Super+Shift+Space
while the virtual microphone plays a short sentence, releases, and times:
  release -> transcription request received by the service   (stop, WAV, upload)
  release -> text in the focused window                       (the figure that matters)
Plain mode measures the final paste; low-latency mode the quick insert of the preview draft.
"Release" is the moment just before the three key releases are sent, back to back, through XTest
by bench/app/key-sender, which keeps one X connection open, so no process start lies inside the
timed span.
Every program is started from an argument vector; the key reaches tovira only through a .env file.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import rig_helpers  # noqa: E402
from rig_helpers import read  # noqa: E402


def wait_for(predicate, timeout=15.0, step=0.0005):
    return rig_helpers.wait_for(predicate, timeout, step)

TRANSCRIPT = "benchmark dictation text for the release latency"


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=10)


def send_keys(sender, command):
    """Sends one key-sender command; returns the monotonic time the events left."""
    sender.stdin.write(command + "\n")
    sender.stdin.flush()
    answer = sender.stdout.readline().strip()
    if not answer or answer.startswith("error"):
        sys.exit(f"key-sender: {answer or 'no answer'}")
    return float(answer)


def run_mode(build, work, low_latency, runs, speech):
    port_file, request_log = work / "port", work / "requests.log"
    for stale in (port_file, request_log):
        stale.unlink(missing_ok=True)
    server = subprocess.Popen(
        [str(build / "tests/support/fake_openai/fake-openai-server"), "--port-file", str(port_file),
         "--log-file", str(request_log), "--transcript", TRANSCRIPT],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = text = tovira = keys = None
    try:
        port = wait_for(lambda: read(port_file).strip(), 10)
        (work / "env").write_text(
            f"TOVIRA_OPENAI_API_KEY=bench-dummy-key\nTOVIRA_OPENAI_BASE_URL=http://127.0.0.1:{port}/v1\n")
        text, ready = work / "text", work / "ready"
        ready.unlink(missing_ok=True)
        window = subprocess.Popen(
            [str(build / "tests/support/text_window/tovira-text-window"), "--output", str(text),
             "--ready", str(ready), "--lifetime", "600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window_id = wait_for(lambda: read(ready).split()[0] if read(ready).strip() else None, 10)
        xdotool("windowactivate", "--sync", window_id)

        env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
        env.update(TOVIRA_ENV_FILE=str(work / "env"), TOVIRA_STATS_FILE=str(work / "stats.json"),
                   TOVIRA_LOW_LATENCY="1" if low_latency else "0", TOVIRA_REFINE="0")
        for name in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "TOVIRA_OPENAI_BASE_URL"):
            env.pop(name, None)
        tovira = subprocess.Popen([str(build / "src/app/tovira")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keys = subprocess.Popen([str(build / "bench/app/key-sender")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        time.sleep(2.0)  # tray, listener

        to_request, to_text = [], []
        for _ in range(runs):
            xdotool("key", "--clearmodifiers", "ctrl+a", "Delete")
            wait_for(lambda: read(text) == "", 5)
            lines_before = len(read(request_log).splitlines())
            send_keys(keys, "down Super_L Shift_L space")
            time.sleep(0.2)
            subprocess.run(["paplay", "-d", "vmic_feed", str(speech)], check=True, timeout=30)
            time.sleep(0.2)
            released = send_keys(keys, "up space Shift_L Super_L")

            requested_at = shown_at = None
            deadline = released + 15
            while time.monotonic() < deadline and (shown_at is None or requested_at is None):
                now = time.monotonic()
                if requested_at is None:
                    fresh = read(request_log).splitlines()[lines_before:]
                    if any("transcriptions" in line and '"temperature"' not in line for line in fresh):
                        requested_at = now
                if shown_at is None and read(text) == TRANSCRIPT:
                    shown_at = now
                time.sleep(0.0005)
            if shown_at is None:
                print("  run failed: window shows", repr(read(text)), file=sys.stderr)
                continue
            to_text.append((shown_at - released) * 1000)
            if requested_at is not None:
                to_request.append((requested_at - released) * 1000)
            time.sleep(2.5)  # back to idle (and past the replacement window of the last run)
        return to_request, to_text
    finally:
        for process in (keys, tovira, window, server):
            if process is not None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()


def describe(name, values):
    if not values:
        return f"{name}: no successful runs"
    values = sorted(values)
    return (f"{name}: median {statistics.median(values):.1f} ms, min {values[0]:.1f}, "
            f"max {values[-1]:.1f} (n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--runs", type=int, default=10)
    options = parser.parse_args()
    if not os.environ.get("TOVIRA_RIG"):
        sys.exit("run inside scripts/with-rig")
    build = Path(options.build).resolve()
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        speech = work / "speech.wav"
        subprocess.run(["flite", "-voice", "kal16", "-t", "benchmark dictation text for the release",
                        "-o", str(speech)], check=True, timeout=30)
        for low_latency in (False, True):
            mode = "low-latency (draft)" if low_latency else "plain (final)"
            to_request, to_text = run_mode(build, work, low_latency, options.runs, speech)
            print(f"{mode}:")
            if to_request:
                print("  " + describe("release -> final transcription request", to_request))
            print("  " + describe("release -> text in window", to_text))


if __name__ == "__main__":
    main()
