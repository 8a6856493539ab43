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
The figures count only when every dictation happened: tovira stays up through each mode and quits
cleanly when asked, and every dictation logs the states recording, processing, idle, reaches the
service and puts exactly the transcript in the window. Otherwise the script fails without figures.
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
from rig_helpers import describe_exit, log_tail, read, running, stop  # noqa: E402


def wait_for(predicate, timeout=15.0, step=0.0005):
    return rig_helpers.wait_for(predicate, timeout, step)

TRANSCRIPT = "benchmark dictation text for the release latency"
DICTATION_STATES = ["recording", "processing", "idle"]
PROGRAMS = ("src/app/tovira", "bench/app/key-sender",
            "tests/support/fake_openai/fake-openai-server",
            "tests/support/text_window/tovira-text-window")
# Held on after the clip ends, so its last words have left the microphone's buffers.
HOLD_TAIL = 0.2


class Failure(Exception):
    """The run did not measure what it claims to."""


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=10)


def send_keys(sender, command):
    """Sends one key-sender command; returns the monotonic time the events left."""
    sender.stdin.write(command + "\n")
    sender.stdin.flush()
    answer = sender.stdout.readline().strip()
    if not answer or answer.startswith("error"):
        ended = sender.poll()
        raise Failure(f"key-sender: {answer or 'no answer'}"
                      + (f" (it ended, {describe_exit(ended)})" if ended is not None else ""))
    return float(answer)


def final_requests(request_log):
    """How many final transcription requests the service has logged (previews send a
    temperature)."""
    return sum(1 for line in read(request_log).splitlines()
               if "transcriptions" in line and '"temperature"' not in line)


def run_mode(build, work, low_latency, runs, speech):
    """Times `runs` dictations; (release -> request, release -> text) in ms, one per dictation."""
    mode = "low-latency" if low_latency else "plain"
    port_file, request_log = work / "port", work / "requests.log"
    log = work / f"tovira-{mode}.log"
    for stale in (port_file, request_log):
        stale.unlink(missing_ok=True)
    server = subprocess.Popen(
        [str(build / "tests/support/fake_openai/fake-openai-server"), "--port-file", str(port_file),
         "--log-file", str(request_log), "--transcript", TRANSCRIPT],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = tovira = keys = None
    keys_down = False

    def fail(problem):
        raise Failure(f"{mode}: {problem}\n  end of tovira's log:\n{log_tail(log)}")

    def states():
        return rig_helpers.state_changes(read(log))

    def check_alive(when):
        if tovira is not None and not running(tovira):
            tovira.wait(timeout=5)
            fail(f"tovira ended {when} ({describe_exit(tovira.returncode)})")

    try:
        port = wait_for(lambda: read(port_file).strip(), 10, 0.05)
        if not port:
            raise Failure(f"{mode}: the fake service did not start")
        (work / "env").write_text(
            f"TOVIRA_OPENAI_API_KEY=bench-dummy-key\n"
            f"TOVIRA_OPENAI_BASE_URL=http://127.0.0.1:{port}/v1\n")
        text, ready = work / "text", work / "ready"
        ready.unlink(missing_ok=True)
        window = subprocess.Popen(
            [str(build / "tests/support/text_window/tovira-text-window"), "--output", str(text),
             "--ready", str(ready), "--lifetime", "600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window_id = wait_for(lambda: read(ready).split()[0] if read(ready).strip() else None, 15,
                             0.05)
        if not window_id:
            raise Failure(f"{mode}: the text window did not come up")
        xdotool("windowactivate", "--sync", window_id)

        env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
        env.update(TOVIRA_ENV_FILE=str(work / "env"), TOVIRA_STATS_FILE=str(work / "stats.json"),
                   TOVIRA_LOW_LATENCY="1" if low_latency else "0", TOVIRA_REFINE="0")
        for name in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "TOVIRA_OPENAI_BASE_URL"):
            env.pop(name, None)
        with open(log, "wb") as out:
            tovira = subprocess.Popen([str(build / "src/app/tovira")], env=env, stdout=out,
                                      stderr=subprocess.STDOUT)
        keys = subprocess.Popen([str(build / "bench/app/key-sender")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        problem = rig_helpers.wait_until_up(tovira)
        if problem:
            fail(problem)
        time.sleep(1.0)  # the key listener is up a moment after the status item; nothing shows it

        to_request, to_text = [], []
        for run in range(1, runs + 1):
            xdotool("key", "--clearmodifiers", "ctrl+a", "Delete")
            if not wait_for(lambda: read(text) == "", 5, 0.01):
                fail(f"dictation {run}: the window was not emptied (it shows {read(text)!r})")
            requests_before = final_requests(request_log)
            states_before = len(states())

            send_keys(keys, "down Super_L Shift_L space")
            keys_down = True
            wait_for(lambda: states()[states_before:] or not running(tovira), 5, 0.01)
            check_alive(f"at dictation {run}")
            if states()[states_before:] != ["recording"]:
                fail(f"dictation {run}: holding the hotkey did not start a recording: the log "
                     f"shows {states()[states_before:]}")
            subprocess.run(["paplay", "-d", "vmic_feed", str(speech)], check=True, timeout=30)
            time.sleep(HOLD_TAIL)
            if states()[states_before:] != ["recording"]:
                check_alive(f"while recording dictation {run}")
                fail(f"dictation {run}: the recording ended before the release: the log shows "
                     f"{states()[states_before:]}")
            released = send_keys(keys, "up space Shift_L Super_L")
            keys_down = False

            requested_at = shown_at = None
            deadline = released + 15
            while time.monotonic() < deadline and (shown_at is None or requested_at is None):
                now = time.monotonic()
                if requested_at is None and final_requests(request_log) > requests_before:
                    requested_at = now
                if shown_at is None and read(text) == TRANSCRIPT:
                    shown_at = now
                if tovira.poll() is not None:
                    break
                time.sleep(0.0005)

            # Timing is over; now check the dictation really went through.
            wait_for(lambda: states()[states_before:][-1:] == ["idle"] or not running(tovira),
                     15, 0.01)
            check_alive(f"during dictation {run}")
            if states()[states_before:] != DICTATION_STATES:
                fail(f"dictation {run}: the log shows the states {states()[states_before:]}, "
                     f"not {DICTATION_STATES}")
            if requested_at is None:
                fail(f"dictation {run}: the service received no final transcription request")
            if shown_at is None or read(text) != TRANSCRIPT:
                fail(f"dictation {run}: the window shows {read(text)!r}, not {TRANSCRIPT!r}")
            to_text.append((shown_at - released) * 1000)
            to_request.append((requested_at - released) * 1000)

        ending = rig_helpers.end_run(tovira)
        if ending:
            fail(f"tovira {ending}, after all {runs} dictations")
        return to_request, to_text
    finally:
        if keys_down and keys.poll() is None:
            try:
                send_keys(keys, "up space Shift_L Super_L")
            except (Failure, OSError):
                pass
        for process in (keys, tovira, window, server):
            stop(process)


def describe(name, values):
    values = sorted(values)
    return (f"{name}: median {statistics.median(values):.1f} ms, min {values[0]:.1f}, "
            f"max {values[-1]:.1f} (n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--runs", type=int, default=10)
    options = parser.parse_args()
    if options.runs < 1:
        sys.exit("--runs must be at least 1")
    build = rig_helpers.rig_build(options.build, PROGRAMS,
                                  "tovira key-sender fake-openai-server tovira-text-window")
    results = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        speech = work / "speech.wav"
        try:
            subprocess.run(["flite", "-voice", "kal16", "-t",
                            "benchmark dictation text for the release", "-o", str(speech)],
                           check=True, timeout=30)
            for low_latency in (False, True):
                mode = "low-latency (draft)" if low_latency else "plain (final)"
                results[mode] = run_mode(build, work, low_latency, options.runs, speech)
        except (Failure, OSError, subprocess.SubprocessError) as error:
            print(f"release_latency: FAIL, no figures reported\n  {error}", file=sys.stderr)
            sys.exit(1)
    for mode, (to_request, to_text) in results.items():
        print(f"{mode}:")
        print("  " + describe("release -> final transcription request", to_request))
        print("  " + describe("release -> text in window", to_text))


if __name__ == "__main__":
    main()
