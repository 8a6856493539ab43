#!/usr/bin/env python3
"""How much of the first sound after a press, and of the last before the release, the built
tovira misses, on the headless desktop.

    scripts/with-rig bench/app/first_sample.py [--build build/dev] [--starts 5] [--later 3]
                                               [--verbose]

For each of `starts` fresh starts of tovira it dictates 1 + `later` times: each dictation holds
Super+Shift+Space and, at the same instant, starts a tone into the virtual microphone, and
releases while the tone still plays (RELEASE_INTO_TONE after the player took its first part). The tone comes from a player that runs all along, fed
silence in 5 ms steps until the press and the tone from the next step on, so no program start
lies between the press and the tone (the player's own 10 ms of buffering does, for every
dictation alike). The tone's loudness rises steadily from start to end, so the loudness of the
first of it in the upload tells how much of its start is missing, however the player was paced
(its pitch and level reach the microphone unchanged: every part of the path runs at 16 kHz).
The speech service is a loopback fake in this script that keeps every uploaded WAV.
The missing part is press -> first captured sample, less the player's own lag (so 0 means the
capture was running before the tone arrived). Reported separately for the first dictation after a
start and for the later ones.
The missing end is how much of the tone played before the release is not in the upload: the time
from the player taking the tone's first part to the key sender's release, less the tone the
upload holds (where its last sample lies in the tone, from its loudness and the samples after
it). It includes the player's own buffering (some 10 ms, the same for every build), and is
negative where the recording runs on past the release.
tovira's own sounds go to a sink of their own, so its start sound is not recorded.
The figures count only when every dictation happened: tovira stays up and quits cleanly when
asked, every dictation logs the states recording, processing, idle and uploads one WAV with the
tone in it. Otherwise the script fails without figures.
Every program is started from an argument vector; the key reaches tovira only through a .env file.
"""
import argparse
import http.server
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import rig_helpers  # noqa: E402
from rig_helpers import describe_exit, log_tail, read, running, stop  # noqa: E402
# The key sender's protocol, the summary line and the failure that voids the figures.
from release_latency import Failure, describe, send_keys  # noqa: E402

TRANSCRIPT = "first sample benchmark"
DICTATION_STATES = ["recording", "processing", "idle"]
PROGRAMS = ("src/app/tovira", "bench/app/key-sender",
            "tests/support/text_window/tovira-text-window")
RATE = 16000
TONE_SECONDS = 0.6
TONE_FREQUENCY = 440
LOUDNESS = (0.1, 0.9)  # the tone's amplitude at its start and at its end
RELEASE_INTO_TONE = 0.45  # seconds after the player took the tone's start: the tone still plays
PERIOD = RATE // TONE_FREQUENCY + 1  # samples: the peak over these is the tone's amplitude
SOUNDS_SINK = "tovira_bench_sounds"


def wait_for(predicate, timeout=15.0, step=0.005):
    return rig_helpers.wait_for(predicate, timeout, step)


def tone_samples():
    count = int(TONE_SECONDS * RATE)
    low, high = LOUDNESS
    return [int(32767 * (low + (high - low) * i / count)
                * math.sin(2 * math.pi * TONE_FREQUENCY * i / RATE)) for i in range(count)]


def wav_samples(data):
    """The 16-bit mono samples of a canonical WAV held in `data`; None when it is no such WAV."""
    start = data.find(b"RIFF")
    if start < 0 or data[start + 8:start + 12] != b"WAVE":
        return None
    at = start + 12
    channels = bits = None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if chunk == b"fmt ":
            channels, _, _, _, bits = struct.unpack("<HIIHH", data[at + 10:at + 24])
        elif chunk == b"data":
            if channels != 1 or bits != 16:
                return None
            body = data[at + 8:at + 8 + size]
            return struct.unpack(f"<{len(body) // 2}h", body[:len(body) // 2 * 2])
        at += 8 + size + (size & 1)
    return None


def tone_start(samples):
    """(index of the first sample of the tone heard, index of the peak of its first period, how
    far into the tone that peak lies in seconds, from its amplitude); None without the tone."""
    low, high = LOUDNESS
    threshold = 32767 * low / 2
    first = next((i for i, s in enumerate(samples) if abs(s) > threshold), None)
    if first is None or first + PERIOD > len(samples):
        return None
    peak = max(range(first, first + PERIOD), key=lambda i: abs(samples[i]))
    return first, peak, (abs(samples[peak]) / 32767 - low) / (high - low) * TONE_SECONDS


def missing_seconds(samples):
    """How far into the tone the first of it heard lies; None without it."""
    start = tone_start(samples)
    if start is None:
        return None
    first, peak, at_peak = start
    return max(0.0, at_peak - (peak - first) / RATE)


def heard_until(samples):
    """How far into the tone the last sample of the upload lies, in seconds; None without it."""
    start = tone_start(samples)
    if start is None:
        return None
    _, peak, at_peak = start
    return at_peak + (len(samples) - peak) / RATE


class Feeder:
    """A player into the virtual microphone that plays silence until told to play the tone."""

    STEP = 80  # samples, 5 ms

    def __init__(self, tone_samples):
        self.tone = b"".join(struct.pack("<h", s) for s in tone_samples)
        self.pending = None  # the tone's bytes still to play, once started
        self.started_at = None  # when the player took the tone's first part (time.monotonic)
        self.lock = threading.Lock()
        self.ended = False
        self.player = subprocess.Popen(
            ["pacat", "--playback", "--raw", f"--rate={RATE}", "--channels=1",
             "--format=s16le", "--latency-msec=10", "-d", "vmic_feed"], stdin=subprocess.PIPE)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def play_tone(self):
        with self.lock:
            self.pending = self.tone
            self.started_at = None

    def tone_started_at(self):
        with self.lock:
            return self.started_at

    def playing(self):
        with self.lock:
            return bool(self.pending)

    def run(self):
        silence = bytes(2 * self.STEP)
        due = time.monotonic()
        while not self.ended:
            with self.lock:
                starting = self.pending is self.tone
                if self.pending:
                    chunk, self.pending = self.pending[:2 * self.STEP], self.pending[2 * self.STEP:]
                else:
                    chunk = silence
            try:
                self.player.stdin.write(chunk.ljust(2 * self.STEP, b"\0"))
                self.player.stdin.flush()
            except OSError:
                return
            if starting:
                with self.lock:
                    self.started_at = time.monotonic()
            # Never catch up after a stall: what the player has not taken yet only adds delay.
            due = max(due + self.STEP / RATE, time.monotonic())
            time.sleep(max(0.0, due - time.monotonic()))

    def close(self):
        self.ended = True
        self.thread.join(timeout=5)
        stop(self.player)


class Service(http.server.ThreadingHTTPServer):
    """An instant transcription service on loopback that keeps the uploads."""

    def __init__(self):
        self.uploads = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def upload_count(self):
        with self.lock:
            return len(self.uploads)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (the library's name)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.endswith("/audio/transcriptions") and b"temperature" not in body:
            with self.server.lock:
                self.server.uploads.append(body)
        answer = json.dumps({"text": TRANSCRIPT}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def run_start(build, work, number, dictations, feeder, service, window_id, text,
              verbose=False):
    """One fresh tovira; (missing tone start, missing end) in ms of each of its dictations, in
    order."""
    log = work / f"tovira-{number}.log"
    env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
    env.update(TOVIRA_ENV_FILE=str(work / "env"), TOVIRA_STATS_FILE=str(work / "stats.json"),
               TOVIRA_LOW_LATENCY="0", TOVIRA_REFINE="0", TOVIRA_HUD="0", PULSE_SINK=SOUNDS_SINK)
    for name in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "TOVIRA_OPENAI_BASE_URL"):
        env.pop(name, None)
    tovira = keys = None
    keys_down = False

    def fail(problem):
        raise Failure(f"start {number}: {problem}\n  end of tovira's log:\n{log_tail(log)}")

    def states():
        return rig_helpers.state_changes(read(log))

    try:
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id], check=True, timeout=10)
        with open(log, "wb") as out:
            tovira = subprocess.Popen([str(build / "src/app/tovira")], env=env, stdout=out,
                                      stderr=subprocess.STDOUT)
        keys = subprocess.Popen([str(build / "bench/app/key-sender")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        problem = rig_helpers.wait_until_up(tovira)
        if problem:
            fail(problem)
        time.sleep(1.0)  # the key listener is up a moment after the status item
        missing = []
        for run in range(1, dictations + 1):
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "Delete"], check=True,
                           timeout=10)
            wait_for(lambda: read(text) == "", 5)
            uploads_before, states_before = service.upload_count(), len(states())
            send_keys(keys, "down Super_L Shift_L space")
            keys_down = True
            feeder.play_tone()
            started = wait_for(feeder.tone_started_at, 10)
            if started is None:
                fail(f"dictation {run}: the player did not take the tone")
            time.sleep(max(0.0, started + RELEASE_INTO_TONE - time.monotonic()))
            released = send_keys(keys, "up space Shift_L Super_L")
            keys_down = False
            wait_for(lambda: not feeder.playing(), 10)  # the next dictation starts in silence
            wait_for(lambda: states()[states_before:][-1:] == ["idle"] or not running(tovira), 15)
            if not running(tovira):
                fail(f"tovira ended at dictation {run} ({describe_exit(tovira.poll())})")
            if states()[states_before:] != DICTATION_STATES:
                fail(f"dictation {run}: the log shows {states()[states_before:]}")
            if service.upload_count() != uploads_before + 1:
                fail(f"dictation {run}: the service got no upload")
            samples = wav_samples(service.uploads[-1])
            lost = missing_seconds(samples) if samples else None
            if lost is None:
                fail(f"dictation {run}: no tone in the uploaded WAV")
            end_lost = released - started - heard_until(samples)
            missing.append((lost * 1000, end_lost * 1000))
            if verbose:
                print(f"start {number}, dictation {run}: {missing[-1][0]:.1f} ms of the start "
                      f"missing, {missing[-1][1]:.1f} ms of the end", file=sys.stderr)
        ending = rig_helpers.end_run(tovira)
        if ending:
            fail(f"tovira {ending}")
        return missing
    finally:
        if keys_down and keys is not None and keys.poll() is None:
            try:
                send_keys(keys, "up space Shift_L Super_L")
            except (Failure, OSError):
                pass
        for process in (keys, tovira):
            stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--later", type=int, default=3)
    parser.add_argument("--verbose", action="store_true", help="each dictation's figure too")
    options = parser.parse_args()
    if options.starts < 1 or options.later < 1:
        sys.exit("--starts and --later must be at least 1")
    build = rig_helpers.rig_build(options.build, PROGRAMS,
                                  "tovira key-sender tovira-text-window")
    first, later, ends = [], [], []
    service = Service()
    module = window = feeder = None
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        try:
            module = subprocess.run(
                ["pactl", "load-module", "module-null-sink", f"sink_name={SOUNDS_SINK}"],
                check=True, capture_output=True, text=True, timeout=10).stdout.strip()
            feeder = Feeder(tone_samples())
            (work / "env").write_text(
                f"TOVIRA_OPENAI_API_KEY=bench-dummy-key\n"
                f"TOVIRA_OPENAI_BASE_URL=http://127.0.0.1:{service.server_address[1]}/v1\n")
            text, ready = work / "text", work / "ready"
            window = subprocess.Popen(
                [str(build / "tests/support/text_window/tovira-text-window"), "--output",
                 str(text), "--ready", str(ready), "--lifetime", "1200"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            window_id = wait_for(lambda: read(ready).split()[0] if read(ready).strip() else None)
            if not window_id:
                raise Failure("the text window did not come up")
            for number in range(1, options.starts + 1):
                missing = run_start(build, work, number, 1 + options.later, feeder, service,
                                    window_id, text, options.verbose)
                first.append(missing[0][0])
                later.extend(start for start, _ in missing[1:])
                ends.extend(end for _, end in missing)
        except (Failure, OSError, subprocess.SubprocessError) as error:
            print(f"first_sample: FAIL, no figures reported\n  {error}", file=sys.stderr)
            sys.exit(1)
        finally:
            stop(window)
            if feeder:
                feeder.close()
            service.shutdown()
            if module:
                subprocess.run(["pactl", "unload-module", module], check=False, timeout=10)
    print("tone start missing from the upload (press -> first captured sample):")
    print("  " + describe("first dictation after start", first))
    print("  " + describe("later dictations", later))
    print("tone end missing from the upload (its last sample -> the release; the player's own "
          "lag included):")
    print("  " + describe("every dictation", ends))


if __name__ == "__main__":
    main()
