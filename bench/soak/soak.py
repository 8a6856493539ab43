#!/usr/bin/env python3
"""Soak run of the built tovira on the headless desktop: many short dictations in a row.

    scripts/soak [N] [--build build/soak] [--hold 0.8]

Starts tovira twice (N/2 plain dictations, then N/2 with the low-latency release mode), each time
once for the whole series, with the fake speech service on loopback and a text window in front.
Every dictation holds Super+Shift+Space while the virtual microphone plays a short synthesised
clip. The window is emptied before each dictation; the dictation counts as arrived when the window
then shows exactly the transcript the service gave to that dictation's final request (every
request gets a distinct transcript).

Reports per run: resident memory (VmRSS), threads and open descriptors of the tovira process
after the first dictation (warm) and at the end, a few samples in between, the number of arrived
dictations and the rate. Goals: every text arrives, memory grows by less than 2 MB, the thread
and descriptor counts do not grow.

Every program is started from an argument vector; the key reaches tovira only through a .env file.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import rig_helpers  # noqa: E402
from rig_helpers import read, stop  # noqa: E402


def wait_for(predicate, timeout=15.0, step=0.01):
    return rig_helpers.wait_for(predicate, timeout, step)

CLIPS = ["one two three", "quick note", "hello there"]
RSS_GOAL_KB = 2048
IDLE_LINE = "[State] Changed to idle"


def run(argv, timeout=15):
    return subprocess.run(argv, check=True, timeout=timeout, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)


def process_figures(pid):
    """(VmRSS in kB, threads, open descriptors) of a live process."""
    rss = threads = 0
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
        elif line.startswith("Threads:"):
            threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def transcription_lines(log_file):
    """The transcription requests the service has seen, in order: True for a final request."""
    finals = []
    for line in read(log_file).splitlines():
        try:
            request = json.loads(line)
        except ValueError:
            continue
        if not request.get("path", "").endswith("/audio/transcriptions"):
            continue
        names = {part.get("name") for part in request.get("parts", [])}
        finals.append("temperature" not in names)  # previews send a temperature
    return finals


class Series:
    """One tovira process and its fake service, window and counters."""

    def __init__(self, build, work, count, low_latency):
        self.work = work
        self.count = count
        self.low_latency = low_latency
        # Previews draw from the same sequence, so leave room for several per dictation.
        self.transcripts = [f"soak text {n} {'fast' if low_latency else 'plain'}"
                            for n in range(1, count * (8 if low_latency else 1) + 2)]
        self.port_file, self.request_log = work / "port", work / "requests.log"
        self.text, self.stdout = work / "text", work / "tovira.out"
        for stale in (self.port_file, self.request_log, self.text, self.stdout):
            stale.unlink(missing_ok=True)
        self.server = self.window = self.tovira = None
        self.build = build

    def start(self):
        args = [str(self.build / "tests/support/fake_openai/fake-openai-server"),
                "--port-file", str(self.port_file), "--log-file", str(self.request_log)]
        for transcript in self.transcripts:
            args += ["--transcript", transcript]
        self.server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = wait_for(lambda: read(self.port_file).strip(), 10)
        if not port:
            raise RuntimeError("the fake service did not start")
        (self.work / "env").write_text("TOVIRA_OPENAI_API_KEY=soak-dummy-key\n"
                                       f"TOVIRA_OPENAI_BASE_URL=http://127.0.0.1:{port}/v1\n")

        ready = self.work / "ready"
        ready.unlink(missing_ok=True)
        self.window = subprocess.Popen(
            [str(self.build / "tests/support/text_window/tovira-text-window"), "--output",
             str(self.text), "--ready", str(ready), "--lifetime", "7200"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window_id = wait_for(lambda: read(ready).split()[0] if read(ready).strip() else None, 15)
        if not window_id:
            raise RuntimeError("the text window did not come up")
        run(["xdotool", "windowactivate", "--sync", window_id])

        env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
        for name in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "TOVIRA_OPENAI_BASE_URL",
                     "TRANSCRIPTION_LANGUAGE", "TOVIRA_ENABLE_GATEWAY_MENU", "TOVIRA_REFINE"):
            env.pop(name, None)
        env.update(TOVIRA_ENV_FILE=str(self.work / "env"),
                   TOVIRA_STATS_FILE=str(self.work / "stats.json"),
                   TOVIRA_LOW_LATENCY="1" if self.low_latency else "0")
        with open(self.stdout, "wb") as out:
            self.tovira = subprocess.Popen([str(self.build / "src/app/tovira")], env=env,
                                           stdout=out, stderr=subprocess.STDOUT)
        # The status item and the listener are up once the program has had a moment.
        if not wait_for(lambda: self.tovira.poll() is None and self._tray_shown(), 20, 0.2):
            raise RuntimeError("tovira did not show its status item")
        time.sleep(1.0)

    def _tray_shown(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^tovira$"],
                               capture_output=True, text=True, timeout=10)
        return bool(found.stdout.strip())

    def idle_count(self):
        return sum(1 for line in read(self.stdout).splitlines() if line.startswith(IDLE_LINE))

    def dictate(self, index, clip, hold):
        """One dictation; returns (arrived, what the window shows, expected text)."""
        run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "Delete"])
        if not wait_for(lambda: read(self.text) == "", 5):
            return False, read(self.text), "(window not emptied)"
        seen = len(transcription_lines(self.request_log))
        run(["xdotool", "keydown", "super+shift+space"])
        started = time.monotonic()
        subprocess.run(["paplay", "-d", "vmic_feed", str(clip)], check=True, timeout=30)
        time.sleep(max(0.05, hold - (time.monotonic() - started)))
        run(["xdotool", "keyup", "--delay", "0", "space", "shift", "super"])

        # Back to idle after this dictation (a lost dictation still ends in idle or error).
        wait_for(lambda: self.idle_count() >= index + 1, 20, 0.02)
        finals = transcription_lines(self.request_log)
        final_at = [n for n in range(seen, len(finals)) if finals[n]]
        if not final_at:
            return False, read(self.text), "(no final transcription request)"
        expected = self.transcripts[min(final_at[-1], len(self.transcripts) - 1)]
        shown = wait_for(lambda: read(self.text) == expected, 5, 0.02)
        return bool(shown), read(self.text), expected

    def figures(self, settle=1.5):
        time.sleep(settle)  # one-shot timers and sound players of the last dictation end
        return process_figures(self.tovira.pid)

    def stop(self):
        for process in (self.tovira, self.window, self.server):
            stop(process)

    def log_counts(self):
        lines = read(self.stdout).splitlines()
        prefixes = ["[Quick] Inserted optimistic text", "[Replace] Success",
                    "[Replace] Fallback to clipboard", "[Replace] Skip", "[Final] Quick text already",
                    "[Final] No quick insert", "Transcription error", "Processing error",
                    "[Error]", "[Warn]"]
        return {p: sum(1 for line in lines if line.startswith(p)) for p in prefixes}


def soak(build, work, count, low_latency, clips, hold, sample_every):
    mode = "low-latency" if low_latency else "plain"
    series = Series(build, work, count, low_latency)
    lost = []
    samples = []
    try:
        series.start()
        began = time.monotonic()
        for index in range(count):
            arrived, shown, expected = series.dictate(index, clips[index % len(clips)], hold)
            if not arrived:
                lost.append((index + 1, expected, shown))
                print(f"  [{mode}] dictation {index + 1} lost: expected {expected!r}, "
                      f"window shows {shown!r}", file=sys.stderr, flush=True)
            if series.tovira.poll() is not None:
                print(f"  [{mode}] tovira ended with status {series.tovira.returncode}",
                      file=sys.stderr)
                break
            if index == 0 or (index + 1) % sample_every == 0 or index + 1 == count:
                elapsed = time.monotonic() - began
                figures = series.figures()
                began += 1.5  # the settle pause is not dictation time
                samples.append((index + 1, *figures))
                print(f"  [{mode}] after {index + 1:4d}: VmRSS {figures[0]} kB, threads "
                      f"{figures[1]}, fds {figures[2]}  ({elapsed:.0f} s)", flush=True)
        elapsed = time.monotonic() - began
        done = samples[-1][0] if samples else 0
        counts = series.log_counts()
    finally:
        series.stop()
    return {"mode": mode, "done": done, "lost": lost, "samples": samples, "elapsed": elapsed,
            "counts": counts}


def report(result):
    samples = result["samples"]
    if not samples:
        print(f"{result['mode']}: no dictation completed")
        return False
    (_, rss0, threads0, fds0), (n, rss1, threads1, fds1) = samples[0], samples[-1]
    arrived = n - len(result["lost"])
    growth = rss1 - rss0
    ok = (arrived == n and growth < RSS_GOAL_KB and threads1 <= threads0 and fds1 <= fds0)
    print(f"{result['mode']}: {arrived}/{n} dictations arrived; "
          f"{n / result['elapsed'] * 60:.1f} dictations/min ({result['elapsed']:.0f} s)")
    print(f"  VmRSS   warm {rss0} kB -> end {rss1} kB (growth {growth:+d} kB, goal < {RSS_GOAL_KB})")
    print(f"  threads warm {threads0} -> end {threads1}")
    print(f"  fds     warm {fds0} -> end {fds1}")
    interesting = {k: v for k, v in result["counts"].items() if v}
    print(f"  log: {interesting}")
    print(f"  {'PASS' if ok else 'FAIL'}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", nargs="?", type=int, default=300,
                        help="dictations in all, half of them low-latency (default 300)")
    parser.add_argument("--build", default="build/soak", help="release build directory")
    parser.add_argument("--hold", type=float, default=0.8, help="seconds the hotkey is held")
    parser.add_argument("--sample-every", type=int, default=25)
    parser.add_argument("--mode", choices=["both", "plain", "low-latency"], default="both")
    options = parser.parse_args()
    if not os.environ.get("TOVIRA_RIG"):
        sys.exit("run inside scripts/with-rig (scripts/soak does that)")
    build = Path(options.build).resolve()
    for program in ("src/app/tovira", "tests/support/fake_openai/fake-openai-server",
                    "tests/support/text_window/tovira-text-window"):
        if not (build / program).is_file():
            sys.exit(f"missing {build / program}: build tovira fake-openai-server "
                     "tovira-text-window first")

    modes = {"both": [False, True], "plain": [False], "low-latency": [True]}[options.mode]
    per_mode = max(1, options.count // len(modes))
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        clips = []
        for n, sentence in enumerate(CLIPS):
            clip = work / f"clip{n}.wav"
            run(["flite", "-voice", "kal16", "-t", sentence, "-o", str(clip)], timeout=30)
            clips.append(clip)
        print(f"soak: {per_mode * len(modes)} dictations with {build / 'src/app/tovira'}, "
              f"hold {options.hold} s", flush=True)
        results = []
        for low_latency in modes:
            mode_dir = work / ("fast" if low_latency else "plain")
            mode_dir.mkdir()
            results.append(soak(build, mode_dir, per_mode, low_latency, clips, options.hold,
                                options.sample_every))
        print()
        passed = all([report(result) for result in results])
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
