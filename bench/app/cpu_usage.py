#!/usr/bin/env python3
"""CPU use of the built tovira on the headless desktop.

    scripts/with-rig bench/app/cpu_usage.py [--build build/dev] [--seconds 10] [--repeat 1]
                                            [--threads]
    scripts/with-rig bench/app/cpu_usage.py --memory-only [--dictations 100]

CPU figures, each the process's CPU time (its threads' run times, from /proc/PID/task/*/schedstat)
over the measuring window divided by the window's wall-clock length:
  idle        overlay off, nothing happening                      (goal: < 0.05 %)
  idle with the overlay on, for comparison
  typing      overlay off, nothing dictated, while the user types into another window at
              TYPING_RATE keys a second (what each keystroke elsewhere costs tovira)
  recording with the overlay off, for comparison (what the microphone alone costs)
  recording   overlay on (TOVIRA_HUD=1) and the hotkey held, so the microphone records and the
              overlay refreshes ten times a second while speech plays into the virtual
              microphone                                          (goal: < 1.5 %)
With --repeat N each CPU figure is the median of N windows, each with a tovira of its own (the
windows alone are given too): on a shared machine one window can be a third off the next.
Then memory, the resident set (VmRSS) of one tovira (overlay off) when idle after start-up, after
its first dictation and after --dictations short dictations   (goal: < 45 MB after 100).
The figures count only when what they claim to measure happened: tovira runs through every
window and quits cleanly when asked, stays idle through the idle window, logs a recording that
lasts the whole recording window, and after the release its text reaches a text window in front.
Otherwise the script fails without figures.
The fake speech service answers on loopback; the key reaches tovira only through a .env file.
Every program is started from an argument vector.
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


def wait_for(predicate, timeout=15.0, step=0.05):
    return rig_helpers.wait_for(predicate, timeout, step)

TICKS = os.sysconf("SC_CLK_TCK")
TRANSCRIPT = "benchmark text"
TYPING_RATE = 8  # keys a second: a steady typist
PROGRAMS = ("src/app/tovira", "tests/support/fake_openai/fake-openai-server",
            "tests/support/text_window/tovira-text-window")


class Failure(Exception):
    """The run did not measure what it claims to."""


def thread_seconds(pid):
    """Run time (seconds) and times scheduled so far of each thread, by (thread id, name); the
    main thread is named "main"."""
    times = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = "main" if task.name == str(pid) else (task / "comm").read_text().strip()
            run_ns, _, slices = (task / "schedstat").read_text().split()[:3]
            times[(task.name, name)] = (int(run_ns) / 1e9, int(slices))
        except (OSError, ValueError):
            pass  # the thread ended meanwhile
    return times


def per_thread(before, after, seconds):
    """Percent of a core and wake-ups a second for each thread name (threads of one name added
    up) over the window, the busiest first; a thread that started inside the window counts from
    zero. On a virtual machine each wake-up costs far more than the work it does."""
    shares = {}
    for key, (run, slices) in after.items():
        run_before, slices_before = before.get(key, (0.0, 0))
        share, wakes = shares.get(key[1], (0.0, 0.0))
        shares[key[1]] = (share + 100.0 * (run - run_before) / seconds,
                          wakes + (slices - slices_before) / seconds)
    return sorted(shares.items(), key=lambda item: -item[1][0])


def cpu_seconds(pid):
    """CPU time of the process so far. The clock-tick figures of /proc/PID/stat are 10 ms steps,
    as large as a whole idle window's use, so the threads' nanosecond run times are summed
    instead (a thread that ends inside the window takes its share with it: none do while idle)."""
    total_ns = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total_ns += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    if total_ns:
        return total_ns / 1e9
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


class Tovira:
    """One tovira process and its log."""

    threads = False  # set by --threads: measure() also prints each thread's share

    def __init__(self, build, work, name, hud):
        env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
        env.update(TOVIRA_ENV_FILE=str(work / "env"), TOVIRA_STATS_FILE=str(work / "stats.json"),
                   TOVIRA_LOW_LATENCY="0", TOVIRA_REFINE="0", TOVIRA_HUD="1" if hud else "0")
        for variable in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "TOVIRA_OPENAI_BASE_URL"):
            env.pop(variable, None)
        self.name = name
        self.log = work / f"{name}.log"
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen([str(build / "src/app/tovira")], env=env,
                                            stdout=out, stderr=subprocess.STDOUT)
        problem = rig_helpers.wait_until_up(self.process)
        if problem:
            self.fail(problem)
        time.sleep(2.0)  # listener, first paint: start-up is not what is measured

    def fail(self, problem):
        raise Failure(f"{self.name}: {problem}\n  end of tovira's log:\n{log_tail(self.log)}")

    def states(self):
        return rig_helpers.state_changes(read(self.log))

    def measure(self, seconds):
        """Percent CPU over `seconds`; fails when tovira does not run through the window."""
        threads_before = thread_seconds(self.process.pid) if self.threads else {}
        start_cpu, start = cpu_seconds(self.process.pid), time.monotonic()
        time.sleep(seconds)
        end_cpu, end = cpu_seconds(self.process.pid), time.monotonic()
        if self.threads:
            shares = per_thread(threads_before, thread_seconds(self.process.pid), end - start)
            print(f"{self.name}: " + ", ".join(f"{name} {share:.2f} % ({wakes:.0f}/s)"
                                               for name, (share, wakes) in shares
                                               if share >= 0.005), file=sys.stderr)
        if not running(self.process):  # checked after reading: a zombie reads as idle
            self.process.wait(timeout=5)
            self.fail(f"tovira ended during the measurement "
                      f"({describe_exit(self.process.returncode)})")
        return 100.0 * (end_cpu - start_cpu) / (end - start)

    def end(self):
        problem = rig_helpers.end_run(self.process)
        if problem:
            self.fail(f"tovira {problem}")


def rss_mb(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def measure_memory(build, work, dictations, window_id, text):
    """VmRSS in MB: idle after start-up, after the first dictation, after all of them."""
    tovira = Tovira(build, work, "memory", hud=False)
    try:
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id], check=True, timeout=10)
        figures = [rss_mb(tovira.process.pid)]
        for run in range(1, dictations + 1):
            before = len(tovira.states())
            subprocess.run(["xdotool", "keydown", "super+shift+space"], check=True, timeout=10)
            try:
                if not wait_for(lambda: tovira.states()[before:] == ["recording"], 5, 0.01):
                    tovira.fail(f"dictation {run}: holding the hotkey did not start a recording")
                time.sleep(0.8)  # a short hold on a busy machine records too little to send
            finally:
                subprocess.run(["xdotool", "keyup", "space", "shift", "super"], check=True,
                               timeout=10)
            wait_for(lambda: tovira.states()[before:][-1:] == ["idle"], 30, 0.01)
            if tovira.states()[before:] != ["recording", "processing", "idle"]:
                tovira.fail(f"dictation {run} did not finish: the log shows "
                            f"{tovira.states()[before:]}")
            if run == 1:
                figures.append(rss_mb(tovira.process.pid))
        time.sleep(1.0)  # streams still closing in the background
        figures.append(rss_mb(tovira.process.pid))
        if not wait_for(lambda: TRANSCRIPT in read(text), 10):
            tovira.fail(f"the dictated text did not arrive: the window shows {read(text)!r}")
        tovira.end()
        return figures
    finally:
        stop(tovira.process)


def measure_idle(build, work, seconds, hud):
    tovira = Tovira(build, work, "idle-hud" if hud else "idle", hud=hud)
    try:
        before = len(tovira.states())
        figure = tovira.measure(seconds)
        if tovira.states()[before:]:
            tovira.fail(f"tovira did not stay idle: the log shows {tovira.states()[before:]}")
        tovira.end()
        return figure
    finally:
        stop(tovira.process)


def measure_typing(build, work, seconds, window_id, text):
    tovira = Tovira(build, work, "typing", hud=False)
    typist = None
    try:
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "Delete"], check=True,
                       timeout=10)
        # A little more than the window needs: the typing outlasts it, then ends by itself (a
        # typist stopped halfway could leave a key held for the windows after this one).
        sentence = "the quick brown fox jumps over the lazy dog "
        typed = (sentence * int((seconds + 3) * TYPING_RATE / len(sentence) + 1))[
            :int((seconds + 3) * TYPING_RATE)]
        before = len(tovira.states())
        # xdotool waits half its delay after each press and half after each release.
        typist = subprocess.Popen(["xdotool", "type", "--delay", str(2000 // TYPING_RATE),
                                   typed])
        if not wait_for(lambda: len(read(text)) >= 3, 5, 0.01):
            tovira.fail(f"the typing did not reach the text window (it shows {read(text)!r})")
        figure = tovira.measure(seconds)
        if typist.poll() is not None:
            tovira.fail("the typing ended before the measuring window")
        typist.wait(timeout=30)
        if tovira.states()[before:]:
            tovira.fail(f"tovira did not stay idle: the log shows {tovira.states()[before:]}")
        if not wait_for(lambda: read(text) == typed, 5):
            tovira.fail(f"the window does not show what was typed: {read(text)[-40:]!r}")
        tovira.end()
        return figure
    finally:
        stop(typist)
        stop(tovira.process)


def measure_recording(build, work, seconds, hud, speech, window_id, text):
    tovira = Tovira(build, work, "recording-hud" if hud else "recording", hud=hud)
    player = None
    try:
        if hud and "[HUD] Overlay enabled" not in read(tovira.log):
            tovira.fail("the overlay did not come on")
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "Delete"], check=True,
                       timeout=10)
        if not wait_for(lambda: read(text) == "", 5):
            tovira.fail(f"the text window was not emptied (it shows {read(text)!r})")
        before = len(tovira.states())
        subprocess.run(["xdotool", "keydown", "super+shift+space"], check=True, timeout=10)
        try:
            if not wait_for(lambda: tovira.states()[before:] == ["recording"], 5):
                tovira.fail(f"holding the hotkey did not start a recording: the log shows "
                            f"{tovira.states()[before:]}")
            player = subprocess.Popen(["paplay", "-d", "vmic_feed", str(speech)])
            figure = tovira.measure(seconds)
            if tovira.states()[before:] != ["recording"]:
                tovira.fail(f"the recording did not last the measuring window: the log shows "
                            f"{tovira.states()[before:]}")
        finally:
            subprocess.run(["xdotool", "keyup", "space", "shift", "super"], check=True,
                           timeout=10)
        expected = ["recording", "processing", "idle"]
        wait_for(lambda: tovira.states()[before:][-1:] == ["idle"], 30)
        if tovira.states()[before:] != expected:
            tovira.fail(f"the dictation did not finish: the log shows {tovira.states()[before:]}, "
                        f"not {expected}")
        if not wait_for(lambda: read(text) == TRANSCRIPT, 10):
            tovira.fail(f"the dictated text did not arrive: the window shows {read(text)!r}, "
                        f"not {TRANSCRIPT!r}")
        stop(player)
        tovira.end()
        return figure
    finally:
        stop(player)
        stop(tovira.process)


def cpu_text(figures):
    """'1.23 % CPU', the median of several windows with each window's figure after it."""
    text = f"{statistics.median(figures):.2f} % CPU"
    if len(figures) > 1:
        text += " (median of " + " / ".join(f"{figure:.2f}" for figure in figures) + ")"
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--dictations", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=1,
                        help="CPU windows of each kind; the figure is their median")
    parser.add_argument("--threads", action="store_true",
                        help="also print each thread's share of every CPU window (to stderr)")
    parser.add_argument("--memory-only", action="store_true",
                        help="skip the CPU windows and measure only the resident set")
    options = parser.parse_args()
    if options.repeat < 1:
        sys.exit("--repeat must be at least 1")
    Tovira.threads = options.threads
    build = rig_helpers.rig_build(options.build, PROGRAMS,
                                  "tovira fake-openai-server tovira-text-window")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        port_file, text, ready = work / "port", work / "text", work / "ready"
        server = subprocess.Popen(
            [str(build / "tests/support/fake_openai/fake-openai-server"), "--port-file",
             str(port_file), "--transcript", TRANSCRIPT],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = subprocess.Popen(
            [str(build / "tests/support/text_window/tovira-text-window"), "--output", str(text),
             "--ready", str(ready), "--lifetime", "600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            port = wait_for(lambda: read(port_file).strip(), 10)
            if not port:
                raise Failure("the fake service did not start")
            window_id = wait_for(lambda: read(ready).split()[0] if read(ready).strip() else None,
                                 15)
            if not window_id:
                raise Failure("the text window did not come up")
            (work / "env").write_text(
                f"TOVIRA_OPENAI_API_KEY=bench-dummy-key\n"
                f"TOVIRA_OPENAI_BASE_URL=http://127.0.0.1:{port}/v1\n")
            speech = work / "speech.wav"
            subprocess.run(["flite", "-voice", "kal16", "-t",
                            "this sentence keeps the level bars of the overlay moving while "
                            "the benchmark measures how busy the program is " * 2,
                            "-o", str(speech)], check=True, timeout=60)

            if not options.memory_only:
                # The kinds take turns, so a busy spell of the machine falls on all of them.
                idle = {False: [], True: []}
                typing = []
                recording = {False: [], True: []}
                for _ in range(options.repeat):
                    for hud in (False, True):
                        idle[hud].append(measure_idle(build, work, options.seconds, hud))
                    typing.append(measure_typing(build, work, options.seconds, window_id, text))
                    for hud in (False, True):
                        recording[hud].append(measure_recording(
                            build, work, options.seconds, hud, speech, window_id, text))
            memory = measure_memory(build, work, max(options.dictations, 1), window_id, text)
        except (Failure, OSError, subprocess.SubprocessError) as error:
            print(f"cpu_usage: FAIL, no figures reported\n  {error}", file=sys.stderr)
            sys.exit(1)
        finally:
            stop(window)
            stop(server)
    if not options.memory_only:
        print(f"idle, overlay off:             {cpu_text(idle[False])} over "
              f"{options.seconds:.0f} s (goal < 0.05 %)")
        print(f"idle, overlay on:              {cpu_text(idle[True])} (for comparison)")
        print(f"idle, typing elsewhere:        {cpu_text(typing)} at {TYPING_RATE} keys/s "
              f"(for comparison)")
        print(f"recording, overlay off:        {cpu_text(recording[False])} (for comparison)")
        print(f"recording, overlay refreshing: {cpu_text(recording[True])} over "
              f"{options.seconds:.0f} s (goal < 1.5 %)")
    print(f"memory (VmRSS): {memory[0]:.1f} MB idle after start-up, {memory[1]:.1f} MB after "
          f"the first dictation, {memory[2]:.1f} MB after {max(options.dictations, 1)} "
          f"(goal < 45 MB)")


if __name__ == "__main__":
    main()
