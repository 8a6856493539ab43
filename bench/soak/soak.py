#!/usr/bin/env python3
"""Soak run of the built tovira on the headless desktop: many short dictations in a row.

    scripts/soak [N] [--build build/soak] [--hold 0.8]

Starts tovira twice (N/2 plain dictations, then N/2 with the low-latency release mode), each time
once for the whole series, with the fake speech service on loopback and a text window in front.
Every dictation holds Super+Shift+Space while the virtual microphone plays a short synthesised
clip. The window is emptied before each dictation; the dictation counts as arrived when the window
then shows exactly the transcript the service gave to that dictation's final request (every
request gets a distinct transcript).

A run fails, and shows no figures, unless tovira stays up through every dictation and then quits
cleanly when asked, and every dictation both logs the states recording, processing, idle and
puts its text in the window.

Reports per run: resident memory (VmRSS), threads and open descriptors of the tovira process
after the first dictation (warm) and at the end, a few samples in between, and the rate. Goals:
memory grows by less than 2 MB, the thread and descriptor counts do not grow.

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
from rig_helpers import read, running, stop  # noqa: E402


def wait_for(predicate, timeout=15.0, step=0.01):
    return rig_helpers.wait_for(predicate, timeout, step)

CLIPS = ["one two three", "quick note", "hello there"]
RSS_GOAL_KB = 2048
DICTATION_STATES = ["recording", "processing", "idle"]


def run(argv, timeout=15):
    return subprocess.run(argv, check=True, timeout=timeout, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)


def process_figures(process):
    """(VmRSS in kB, threads, open descriptors) of a running process; None once it has ended."""
    rss = threads = None
    for line in read(f"/proc/{process.pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
        elif line.startswith("Threads:"):
            threads = int(line.split()[1])
    try:
        fds = len(os.listdir(f"/proc/{process.pid}/fd"))
    except OSError:
        return None
    if rss is None or threads is None or not running(process):
        return None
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
        # The listener is up a moment after the status item.
        problem = rig_helpers.wait_until_up(self.tovira)
        if problem:
            raise RuntimeError(problem)
        time.sleep(1.0)

    def states(self):
        return rig_helpers.state_changes(read(self.stdout))

    def dictate(self, clip, hold):
        """One dictation; "" when it went through, else what went wrong."""
        run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "Delete"])
        if not wait_for(lambda: read(self.text) == "", 5):
            return f"the window was not emptied (it shows {read(self.text)!r})"
        seen = len(transcription_lines(self.request_log))
        states_before = len(self.states())
        run(["xdotool", "keydown", "super+shift+space"])
        started = time.monotonic()
        subprocess.run(["paplay", "-d", "vmic_feed", str(clip)], check=True, timeout=30)
        time.sleep(max(0.05, hold - (time.monotonic() - started)))
        run(["xdotool", "keyup", "--delay", "0", "space", "shift", "super"])

        # Back to idle after this dictation (a failed one passes through error on its way).
        wait_for(lambda: self.states()[states_before:][-1:] == ["idle"], 20, 0.02)
        states = self.states()[states_before:]
        if states != DICTATION_STATES:
            return f"the log shows the states {states}, not {DICTATION_STATES}"
        finals = transcription_lines(self.request_log)
        final_at = [n for n in range(seen, len(finals)) if finals[n]]
        if not final_at:
            return "the service received no final transcription request"
        expected = self.transcripts[min(final_at[-1], len(self.transcripts) - 1)]
        if not wait_for(lambda: read(self.text) == expected, 5, 0.02):
            return f"expected {expected!r} in the window, it shows {read(self.text)!r}"
        return ""

    def figures(self, settle=1.5):
        time.sleep(settle)  # one-shot timers and sound players of the last dictation end
        return process_figures(self.tovira)

    def end(self):
        """Stops everything; "" when tovira was still running and quit cleanly, else why not."""
        ending = rig_helpers.end_run(self.tovira)
        for process in (self.window, self.server):
            stop(process)
        return ending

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
    result = {"mode": mode, "count": count, "done": 0, "lost": [], "samples": [],
              "elapsed": 0.0, "counts": {}, "problems": [], "log_tail": ""}
    problems, lost, samples = result["problems"], result["lost"], result["samples"]
    began = time.monotonic()
    try:
        series.start()
        began = time.monotonic()
        for index in range(count):
            problem = series.dictate(clips[index % len(clips)], hold)
            result["done"] = index + 1
            if problem:
                lost.append((index + 1, problem))
                print(f"  [{mode}] dictation {index + 1} failed: {problem}", file=sys.stderr,
                      flush=True)
            if not running(series.tovira):
                break
            if index == 0 or (index + 1) % sample_every == 0 or index + 1 == count:
                elapsed = time.monotonic() - began
                figures = series.figures()
                began += 1.5  # the settle pause is not dictation time
                if figures is None:
                    break  # ended while settling; reported below
                samples.append((index + 1, *figures))
                print(f"  [{mode}] after {index + 1:4d}: VmRSS {figures[0]} kB, threads "
                      f"{figures[1]}, fds {figures[2]}  ({elapsed:.0f} s)", flush=True)
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        problems.append(str(error))
    finally:
        result["elapsed"] = time.monotonic() - began
        ending = series.end()
        if ending and series.tovira is not None:
            problems.append(f"tovira {ending}, after {result['done']} of {count} dictations")
        result["counts"] = series.log_counts()
        result["log_tail"] = rig_helpers.log_tail(series.stdout)
    return result


def report(result):
    """Prints the run's verdict; the figures only for a run in which every dictation happened."""
    mode, count, done, lost = result["mode"], result["count"], result["done"], result["lost"]
    problems = list(result["problems"])
    if done < count and not problems:
        problems.append(f"only {done} of {count} dictations were made")
    if lost:
        problems.append(f"{len(lost)} of {done} dictations failed, the first: "
                        f"#{lost[0][0]}: {lost[0][1]}")
    if not result["samples"]:
        problems.append("no figures were taken")
    if problems:
        print(f"{mode}: FAIL, the run is void and its figures do not count")
        for problem in problems:
            print(f"  {problem}")
        print("  end of tovira's log:")
        print(result["log_tail"])
        return False

    (_, rss0, threads0, fds0), (_, rss1, threads1, fds1) = (result["samples"][0],
                                                            result["samples"][-1])
    growth = rss1 - rss0
    ok = growth < RSS_GOAL_KB and threads1 <= threads0 and fds1 <= fds0
    print(f"{mode}: {done}/{count} dictations arrived; "
          f"{done / result['elapsed'] * 60:.1f} dictations/min ({result['elapsed']:.0f} s)")
    print(f"  VmRSS   warm {rss0} kB -> end {rss1} kB (growth {growth:+d} kB, goal < {RSS_GOAL_KB})")
    print(f"  threads warm {threads0} -> end {threads1}")
    print(f"  fds     warm {fds0} -> end {fds1}")
    interesting = {k: v for k, v in result["counts"].items() if v}
    print(f"  log: {interesting}")
    print(f"  {'PASS' if ok else 'FAIL: a resource grew beyond its goal'}")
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
    print(f"soak: {'PASS' if passed else 'FAIL'}")
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
