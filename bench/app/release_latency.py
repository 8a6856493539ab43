#!/usr/bin/env python3
"""Release-to-text latency of the built tovira, on the headless desktop, next to a plain Python
pipeline doing the same dictations.

    scripts/with-rig bench/app/release_latency.py [--build build/dev] [--runs 10] [--seed 17]
                                                  [--low-latency]

Instant fake speech service on loopback, refinement off. Each dictation holds Super+Shift+Space
for 0.5-1.5 s while the virtual microphone plays a short sentence, then lets go, in one of two
ways: as a hand does (the trigger first, each modifier 30-70 ms later) or all at once. Holds and
delays are random from a fixed seed. It times:
  release -> "processing"                                      (tovira's log, the pipeline's log)
  release -> transcription request received by the service     (stop, WAV, upload; the service's
                                                                own CLOCK_MONOTONIC time stamp)
  release -> text in the focused window                        (the figure that matters)
  last key up -> text in the window     (hand only: the paste waits for the last modifier, so the
                                         time from it is what is left to the program)
"Release" is the moment just before the trigger's release is sent through XTest by
bench/app/key-sender, which keeps one X connection open, so no process start lies inside the timed
span. The measuring loop sleeps until a file in the run's directory changes (inotify) and then
looks at the logs and the window's file, so it takes no processor from what it measures and sees a
change about a tenth of a millisecond after it happens.
Dictation by dictation, the same holds and releases go through bench/app/python_pipeline.py
(pynput, PyAudio, requests, pyperclip, the same 50 ms pause before Ctrl+V) under Debian's
/usr/bin/python3, and the script prints how tovira's overhead beyond that pause compares. Both
listen for the same combination, so they take turns: tovira starts for its two dictations of a
round (which release comes first alternates) and quits before the pipeline is armed for its two.
With --low-latency tovira's quick insert of the preview draft is timed as well (tovira only).
The figures count only when every dictation happened: tovira quits cleanly when asked, and every
dictation logs the states recording, processing, idle (the pipeline: recording, processing,
pasted), reaches the service and puts exactly the transcript in the window. Otherwise the script
fails without figures. Every program is started from an argument vector; the key reaches tovira
and the pipeline only through a .env file.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import random
import select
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


class DirectoryChanges:
    """Wakes the measuring loop when a file in one directory is written, created or renamed into
    it (inotify through libc), instead of it polling and competing with what it measures."""

    MASK = 0x2 | 0x8 | 0x80 | 0x100  # IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE

    def __init__(self, directory):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(directory), self.MASK) < 0:
            raise OSError(ctypes.get_errno(), "inotify is not available")

    def wait(self, timeout):
        """Until something changed or `timeout` seconds passed."""
        if select.select([self.fd], [], [], max(0.0, timeout))[0]:
            try:
                while os.read(self.fd, 65536):
                    pass
            except BlockingIOError:
                pass

    def close(self):
        os.close(self.fd)


class GrowingFile:
    """What `pick` makes of each whole line a log file has gained (lines it answers None for are
    left out), read from where the last look ended: the measuring loop looks at every change of
    the run's files, and going through whole logs each time would take the processor from what
    it measures."""

    def __init__(self, path, pick):
        self.path, self.pick, self.offset, self.partial, self.picked = Path(path), pick, 0, b"", []

    def read(self):
        try:
            with open(self.path, "rb") as log:
                log.seek(self.offset)
                grown = log.read()
        except OSError:
            return self.picked
        self.offset += len(grown)
        *whole, self.partial = (self.partial + grown).split(b"\n")
        for line in whole:
            picked = self.pick(line.decode("utf-8", "replace"))
            if picked is not None:
                self.picked.append(picked)
        return self.picked


def is_final_request(line):
    """A final transcription request as the service logs it (previews send a temperature)."""
    return "transcriptions" in line and '"temperature"' not in line


MODIFIERS = ("Shift_L", "Super_L")
PASTE_PAUSE_MS = 50
PYTHON = "/usr/bin/python3"
PIPELINE = Path(__file__).resolve().parent / "python_pipeline.py"
PIPELINE_STATES = ["recording", "processing", "pasted"]


class Dictation:
    """One dictation's hold and release, the same for tovira and the pipeline."""

    def __init__(self, randomness, hand):
        self.hand = hand
        self.hold = randomness.uniform(0.5, 1.5)
        self.delays = sorted(randomness.uniform(0.030, 0.070) for _ in MODIFIERS)

    @property
    def style(self):
        return "hand" if self.hand else "all at once"


class Desktop:
    """The fake service, the text window and the key sender, shared by every dictation."""

    answer_limit = 15  # seconds after the release within which the text must show

    def __init__(self, build, work, speech):
        self.build, self.work, self.speech = build, work, speech
        self.port_file, self.request_log = work / "port", work / "requests.log"
        self.requests = GrowingFile(
            self.request_log, lambda line: json.loads(line) if is_final_request(line) else None)
        self.text, self.ready = work / "text", work / "ready"
        for stale in (self.port_file, self.request_log, self.ready):
            stale.unlink(missing_ok=True)
        self.children = []
        self.keys_down = False
        self.changes = DirectoryChanges(work)
        self.server = self.start(
            [str(build / "tests/support/fake_openai/fake-openai-server"), "--port-file",
             str(self.port_file), "--log-file", str(self.request_log), "--transcript", TRANSCRIPT])
        port = wait_for(lambda: read(self.port_file).strip(), 10, 0.05)
        if not port:
            raise Failure("the fake service did not start")
        self.url = f"http://127.0.0.1:{port}/v1"
        self.env_file = work / "env"
        self.env_file.write_text(f"TOVIRA_OPENAI_API_KEY=bench-dummy-key\n"
                                 f"TOVIRA_OPENAI_BASE_URL={self.url}\n")
        self.start([str(build / "tests/support/text_window/tovira-text-window"), "--output",
                    str(self.text), "--ready", str(self.ready), "--lifetime", "3600"])
        window_id = wait_for(
            lambda: read(self.ready).split()[0] if read(self.ready).strip() else None, 15, 0.05)
        if not window_id:
            raise Failure("the text window did not come up")
        xdotool("windowactivate", "--sync", window_id)
        self.keys = subprocess.Popen([str(build / "bench/app/key-sender")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.children.append(self.keys)

    def start(self, argv, **kwargs):
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 **kwargs)
        self.children.append(child)
        return child

    def close(self):
        if self.keys_down and self.keys.poll() is None:
            try:
                send_keys(self.keys, "up space " + " ".join(MODIFIERS))
            except (Failure, OSError):
                pass
        for child in reversed(self.children):
            stop(child)
        self.changes.close()

    def final_request_times(self):
        """When the service had read each final request, in its own monotonic ms (the same clock as
        time.monotonic), so the figure carries no polling delay."""
        return [request.get("received_ms") for request in self.requests.read()]

    def final_requests(self):
        return len(self.requests.read())

    def dictate(self, dictation, states, alive, expected_states, who, shown=None):
        """Holds and lets go once; (release -> processing, -> request, -> text) in ms. `states`
        gives the program's states so far, `alive` whether it still runs, `shown` whether the
        window's text is the transcript (default: exactly)."""
        shown = shown or (lambda text: text == TRANSCRIPT)
        def fail(problem):
            raise Failure(f"{who}, dictation held {dictation.hold:.2f} s, {dictation.style}: "
                          f"{problem}")

        xdotool("key", "--clearmodifiers", "ctrl+a", "Delete")
        if not wait_for(lambda: read(self.text) == "", 5, 0.01):
            fail(f"the window was not emptied (it shows {read(self.text)!r})")
        requests_before = self.final_requests()
        states_before = len(states())
        pressed = send_keys(self.keys, "down Super_L Shift_L space")
        self.keys_down = True
        wait_for(lambda: states()[states_before:] or not alive(), 5, 0.001)
        if states()[states_before:] != expected_states[:1]:
            fail(f"holding the hotkey did not start a recording: it shows "
                 f"{states()[states_before:]}")
        player = self.start(["paplay", "-d", "vmic_feed", str(self.speech)])
        time.sleep(max(0.0, pressed + dictation.hold - time.monotonic()))

        if dictation.hand:
            # The key sender lets go of the modifiers itself, so no thread of ours competes with
            # the measuring loop below.
            released = send_keys(self.keys, "up space " + " ".join(
                f"@{delay * 1000:.1f} {key}" for key, delay in zip(MODIFIERS, dictation.delays)))
        else:
            released = send_keys(self.keys, "up space " + " ".join(MODIFIERS))

        processing_at = requested_at = shown_at = None
        deadline = released + self.answer_limit
        while time.monotonic() < deadline and None in (processing_at, requested_at, shown_at):
            now = time.monotonic()
            if processing_at is None and len(states()[states_before:]) >= 2:
                processing_at = now
            if requested_at is None and self.final_requests() > requests_before:
                requested_at = now
            if shown_at is None and shown(read(self.text)):
                shown_at = now
            if not alive():
                break
            # The timeout only bounds how long a missed change could stall the loop.
            self.changes.wait(0.05)
        self.keys_down = False
        stop(player)

        # Timing is over; now check the dictation really went through.
        wait_for(lambda: states()[states_before:][-1:] == expected_states[-1:] or not alive(),
                 15, 0.01)
        if not alive():
            fail("it ended")
        if states()[states_before:] != expected_states:
            fail(f"it shows the states {states()[states_before:]}, not {expected_states}")
        if requested_at is None:
            fail("the service received no final transcription request")
        if shown_at is None or not shown(read(self.text)):
            fail(f"the window shows {read(self.text)!r}, not {TRANSCRIPT!r}")
        received = self.final_request_times()[requests_before:]
        if received and received[0] is not None:
            requested_at = received[0] / 1000
        # As a hand lets go, the paste has to wait for the last modifier: the text can only come
        # after it, whatever the program does.
        last_key_up = released + (max(dictation.delays) if dictation.hand else 0.0)
        return (*((at - released) * 1000 for at in (processing_at, requested_at, shown_at)),
                (shown_at - last_key_up) * 1000)


class Tovira:
    """tovira running for a few dictations."""

    def __init__(self, desktop, low_latency):
        self.log = desktop.work / ("tovira-low-latency.log" if low_latency else "tovira.log")
        self.log.unlink(missing_ok=True)
        self.state_lines = GrowingFile(
            self.log, lambda line: line[len(rig_helpers.STATE_PREFIX):].split(" ", 1)[0]
            if line.startswith(rig_helpers.STATE_PREFIX) else None)
        env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
        env.update(TOVIRA_ENV_FILE=str(desktop.env_file),
                   TOVIRA_STATS_FILE=str(desktop.work / "stats.json"),
                   TOVIRA_LOW_LATENCY="1" if low_latency else "0", TOVIRA_REFINE="0")
        for name in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "TOVIRA_OPENAI_BASE_URL"):
            env.pop(name, None)
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen([str(desktop.build / "src/app/tovira")], env=env,
                                            stdout=out, stderr=subprocess.STDOUT)
        problem = rig_helpers.wait_until_up(self.process)
        if problem:
            self.fail(problem)
        time.sleep(1.0)  # the key listener is up a moment after the status item; nothing shows it

    def fail(self, problem):
        stop(self.process)
        raise Failure(f"tovira: {problem}\n  end of tovira's log:\n{log_tail(self.log)}")

    def states(self):
        return self.state_lines.read()

    def alive(self):
        return running(self.process)

    def dictate(self, desktop, dictation):
        try:
            return desktop.dictate(dictation, self.states, self.alive, DICTATION_STATES, "tovira")
        except Failure as failure:
            self.fail(str(failure))

    def end(self):
        ending = rig_helpers.end_run(self.process)
        if ending:
            self.fail(f"tovira {ending}")


class PythonPipeline:
    """bench/app/python_pipeline.py, up for the whole run, armed only for its own turns."""

    def __init__(self, desktop):
        self.log, self.errors = desktop.work / "python.log", desktop.work / "python.err"
        self.log.unlink(missing_ok=True)
        env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(
                [PYTHON, str(PIPELINE), "--url", desktop.url + "/audio/transcriptions",
                 "--env-file", str(desktop.env_file), "--log", str(self.log)],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors, text=True,
                env=env)
        desktop.children.append(self.process)
        if not wait_for(lambda: "ready" in self.steps() or not self.alive(), 15, 0.05) \
                or not self.alive():
            self.fail("it did not come up")

    def steps(self):
        return read(self.log).splitlines()

    def alive(self):
        return running(self.process)

    def fail(self, problem):
        raise Failure(f"python pipeline: {problem}\n  its log: {self.steps()[-5:]}\n"
                      f"  end of its error output:\n{log_tail(self.errors)}")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def dictate(self, desktop, dictation):
        self.command("arm")
        time.sleep(0.05)
        try:
            # pynput does not take the combination from the window, so the held Space (and its
            # auto-repeat) types blanks there before the transcript.
            return desktop.dictate(dictation, lambda: self.steps()[1:], self.alive,
                                   PIPELINE_STATES, "python pipeline",
                                   lambda text: text.lstrip(" ") == TRANSCRIPT)
        except Failure as failure:
            self.fail(str(failure))
        finally:
            self.command("disarm")


def run(build, work, speech, runs, seed, low_latency):
    """{(program, style): [(release -> processing, -> request, -> text, last key up -> text) per
    dictation]}."""
    randomness = random.Random(seed)
    results = {}
    desktop = Desktop(build, work, speech)
    try:
        pipeline = PythonPipeline(desktop)
        modes = [False, True] if low_latency else [False]
        for run_index in range(runs):
            # The same two dictations for every program in this round; which comes first
            # alternates, so neither release style always meets a freshly started tovira.
            round_dictations = [Dictation(randomness, hand=(run_index % 2 == 0)),
                                Dictation(randomness, hand=(run_index % 2 == 1))]
            for mode in modes:
                tovira = Tovira(desktop, mode)
                name = "tovira low-latency (draft)" if mode else "tovira"
                for dictation in round_dictations:
                    results.setdefault((name, dictation.style), []).append(
                        tovira.dictate(desktop, dictation))
                tovira.end()
            for dictation in round_dictations:
                results.setdefault(("python", dictation.style), []).append(
                    pipeline.dictate(desktop, dictation))
        pipeline.command("quit")
        return results
    finally:
        desktop.close()


def describe(name, values):
    values = sorted(values)
    return (f"{name}: median {statistics.median(values):.1f} ms, min {values[0]:.1f}, "
            f"max {values[-1]:.1f} (n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--runs", type=int, default=10,
                        help="rounds; each has one dictation of either release per program")
    parser.add_argument("--seed", type=int, default=17)
    parser.add_argument("--low-latency", action="store_true",
                        help="also time tovira's quick insert of the preview draft")
    options = parser.parse_args()
    if options.runs < 1:
        sys.exit("--runs must be at least 1")
    build = rig_helpers.rig_build(options.build, PROGRAMS,
                                  "tovira key-sender fake-openai-server tovira-text-window")
    if not Path(PYTHON).is_file():
        sys.exit(f"missing {PYTHON}: run scripts/install-deps")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        speech = work / "speech.wav"
        try:
            subprocess.run(["flite", "-voice", "kal16", "-t",
                            "benchmark dictation text for the release", "-o", str(speech)],
                           check=True, timeout=30)
            results = run(build, work, speech, options.runs, options.seed, options.low_latency)
        except (Failure, OSError, subprocess.SubprocessError) as error:
            print(f"release_latency: FAIL, no figures reported\n  {error}", file=sys.stderr)
            sys.exit(1)
    for (program, style), figures in results.items():
        print(f"{program}, released {style}:")
        spans = ["release -> processing", "release -> final request", "release -> text in window"]
        if style == "hand":
            spans.append("last key up -> text in window")
        for index, span in enumerate(spans):
            print("  " + describe(span, [figure[index] for figure in figures]))
    for style in ("hand", "all at once"):
        own = statistics.median(figure[2] for figure in results[("tovira", style)])
        plain = statistics.median(figure[2] for figure in results[("python", style)])
        print(f"released {style}: overhead beyond the {PASTE_PAUSE_MS} ms pause, tovira "
              f"{own - PASTE_PAUSE_MS:.1f} ms / python {plain - PASTE_PAUSE_MS:.1f} ms = "
              f"{(own - PASTE_PAUSE_MS) / (plain - PASTE_PAUSE_MS):.2f}")


if __name__ == "__main__":
    main()
