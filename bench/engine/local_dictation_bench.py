#!/usr/bin/env python3
"""Figures of the built-in engine in the real program: dictations with the local engine on the
headless desktop, tovira pinned to two cores.

    scripts/with-rig bench/engine/local_dictation_bench.py [--build build/release]
        [--models tiny,base] [--runs 5] [--soak 100] [--cores 0,1] [--quick]

For each model (the checkpoint folders scripts/fetch-model fills, under the invoking user's
~/.cache/tovira/models, or --models-dir) tovira runs with TRANSCRIPTION_ENGINE=local under
`taskset -c CORES`, refinement off, in three series of dictations of 2, 5 and 20 s (--runs of
each, interleaved):
  plain        low-latency mode off, overlay off: release -> text in the window
  low-latency  TOVIRA_LOW_LATENCY=1: release -> first text (the draft) and -> final text
  live words   overlay on (TOVIRA_HUD=1), so the engine previews while the key is held:
               press -> first live words on the overlay (tovira's "[HUD] Live words shown" line),
               the process's CPU time over the wall time of the hold, and release -> text
Every series also gives the CPU share while recording. Then the memory (VmRSS, with its anonymous
and file-backed parts): idle with no model (LOCAL_MODEL an empty folder), idle with the model
mapped (after the start-up preload), and after --soak dictations of 2 s in one process.

Each dictation holds Super+Shift+Space (sent through bench/app/key-sender) while the virtual
microphone plays real speech: the reference clips of tests/whisper/data, one for 2 s, one for 5 s
and five joined for 20 s. The text window is emptied first; the dictation's text is the window's
once tovira is idle again and the window has not changed for a second; "release -> text" is the
time from the release to the window first showing it. A dictation counts only when it logs the
states recording, processing, idle and leaves text in the window; the script prints the word error
rate of those texts against the scripts as a check that the engine heard the speech.

The measuring loop sleeps until a file in the run's folder changes (inotify), so it takes little
processor from what it measures; it runs on whatever cores are left, not on the pinned ones.
Every program is started from an argument vector; no key is given to tovira at all.
"""
import argparse
import json
import os
import pwd
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH / "app"))
import rig_helpers  # noqa: E402
from rig_helpers import log_tail, read, running, stop  # noqa: E402
from release_latency import DirectoryChanges, Failure, GrowingFile, send_keys  # noqa: E402

DATA = BENCH.parent / "tests/whisper/data"
PROGRAMS = ("src/app/tovira", "bench/app/key-sender",
            "tests/support/text_window/tovira-text-window")
DICTATION_STATES = ["recording", "processing", "idle"]
LIVE_WORDS = "[HUD] Live words shown"
MODEL_LOADED = "[Engine] Model loaded from"
DRAFT_PASTED = "[Quick] Inserted optimistic text"
KEYS = "Super_L Shift_L space"
# Hold -> the clips spoken during it (each at most hold - 0.5 s of speech with the gaps).
DICTATIONS = {
    2: ["en_us_thanks.wav"],
    5: ["en_us_f3_meeting.wav"],
    20: ["en_us_fox.wav", "en_gb_weather.wav", "en_us_m3_kitchen.wav", "en_gb_f2_garden.wav",
         "en_rp_question.wav"],
}
GAP_SECONDS = 0.4
SETTLE_SECONDS = 3.0  # memory figures: the idle release and late timers are done


def clip_scripts():
    clips = json.loads((DATA / "clips.json").read_text())["clips"]
    return {Path(c["file"]).name: c["text"] for c in clips}


def join_clips(names, target):
    """One WAV of the clips with short silences between; its length in seconds."""
    frames = b""
    with wave.open(str(DATA / "clips" / names[0]), "rb") as first:
        params = first.getparams()
    gap = b"\0" * int(GAP_SECONDS * params.framerate) * params.sampwidth
    for index, name in enumerate(names):
        with wave.open(str(DATA / "clips" / name), "rb") as clip:
            frames += (gap if index else b"") + clip.readframes(clip.getnframes())
    with wave.open(str(target), "wb") as out:
        out.setparams(params)
        out.writeframes(frames)
    return len(frames) / params.sampwidth / params.framerate


def words(text):
    cleaned = "".join(c.lower() if c.isalnum() or c.isspace() else
                      ("" if c in "'-" else " ") for c in text)
    return cleaned.split()


def word_errors(reference, hypothesis):
    row = list(range(len(hypothesis) + 1))
    for i, ref in enumerate(reference, 1):
        diagonal, row[0] = row[0], i
        for j, hyp in enumerate(hypothesis, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (ref != hyp))
    return row[-1]


def memory(pid):
    """(VmRSS, RssAnon, RssFile) in kB of a running process."""
    fields = {}
    for line in read(f"/proc/{pid}/status").splitlines():
        name, _, value = line.partition(":")
        if name in ("VmRSS", "RssAnon", "RssFile"):
            fields[name] = int(value.split()[0])
    if len(fields) < 3:
        raise Failure(f"no memory figures for process {pid}")
    return fields["VmRSS"], fields["RssAnon"], fields["RssFile"]


def cpu_seconds(pid):
    """User and system time of the process so far (its ended threads included)."""
    stat = read(f"/proc/{pid}/stat")
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Desktop:
    """The text window and the key sender, shared by every tovira of the run."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.text, self.ready = work / "text", work / "ready"
        self.changes = DirectoryChanges(work)
        self.children = []
        self.keys_down = False
        self.children.append(subprocess.Popen(
            [str(build / "tests/support/text_window/tovira-text-window"), "--output",
             str(self.text), "--ready", str(self.ready), "--lifetime", "14400"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        window = rig_helpers.wait_for(
            lambda: read(self.ready).split()[0] if read(self.ready).strip() else None, 15)
        if not window:
            raise Failure("the text window did not come up")
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True, timeout=10)
        self.keys = subprocess.Popen([str(build / "bench/app/key-sender")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.children.append(self.keys)

    def close(self):
        if self.keys_down and self.keys.poll() is None:
            try:
                send_keys(self.keys, "up space Shift_L Super_L")
            except (Failure, OSError):
                pass
        for child in reversed(self.children):
            stop(child)
        self.changes.close()


class Tovira:
    """One tovira process with the local engine, pinned, and its log."""

    def __init__(self, desktop, name, model_dir, cores, low_latency=False, overlay=False):
        self.desktop, self.name = desktop, name
        work = desktop.work
        self.log = work / f"tovira-{name}.log"
        self.log.unlink(missing_ok=True)
        self.lines = GrowingFile(self.log, lambda line: line)
        env_file = work / f"env-{name}"
        env_file.write_text(f"TRANSCRIPTION_ENGINE=local\nLOCAL_MODEL={model_dir}\n")
        env = {k: v for k, v in os.environ.items() if "API_KEY" not in k}
        for variable in ("HOTKEY_MODIFIERS", "HOTKEY_KEY", "HOTKEY_MODE", "TOVIRA_OPENAI_BASE_URL",
                         "TRANSCRIPTION_LANGUAGE", "TOVIRA_ENABLE_GATEWAY_MENU", "LOCAL_MODEL",
                         "TRANSCRIPTION_ENGINE", "LOCAL_MODEL_UNLOAD_MINUTES"):
            env.pop(variable, None)
        env.update(TOVIRA_ENV_FILE=str(env_file), TOVIRA_STATS_FILE=str(work / "stats.json"),
                   TOVIRA_LOW_LATENCY="1" if low_latency else "0",
                   TOVIRA_HUD="1" if overlay else "0", TOVIRA_REFINE="0")
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen(
                ["taskset", "-c", cores, str(desktop.build / "src/app/tovira")], env=env,
                stdout=out, stderr=subprocess.STDOUT)
        problem = rig_helpers.wait_until_up(self.process)
        if problem:
            self.fail(problem)

    def fail(self, problem):
        stop(self.process)
        raise Failure(f"tovira ({self.name}): {problem}\n  end of its log:\n{log_tail(self.log)}")

    def logged(self, prefix):
        return [line for line in self.lines.read() if line.startswith(prefix)]

    def states(self):
        return [line[len(rig_helpers.STATE_PREFIX):].split(" ", 1)[0]
                for line in self.logged(rig_helpers.STATE_PREFIX)]

    def wait_for_line(self, prefix, timeout):
        if not rig_helpers.wait_for(lambda: self.logged(prefix) or not self.alive(), timeout, 0.05):
            self.fail(f"no line {prefix!r} within {timeout:.0f} s")
        if not self.alive():
            self.fail("it ended")

    def alive(self):
        return running(self.process)

    def settled_memory(self):
        time.sleep(SETTLE_SECONDS)
        if not self.alive():
            self.fail("it ended")
        return memory(self.process.pid)

    def dictate(self, speech, hold):
        """One dictation: {"text", "release_text", "release_first", "press_words", "draft",
        "cpu"} (seconds; cpu as a share of one core over the hold)."""
        desktop, changes = self.desktop, self.desktop.changes
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "Delete"], check=True,
                       timeout=10)
        if not rig_helpers.wait_for(lambda: read(desktop.text) == "", 5, 0.01):
            self.fail(f"the window was not emptied (it shows {read(desktop.text)!r})")
        states_before = len(self.states())
        words_before = len(self.logged(LIVE_WORDS))
        drafts_before = len(self.logged(DRAFT_PASTED))
        cpu_before = cpu_seconds(self.process.pid)
        pressed = send_keys(desktop.keys, "down " + KEYS)
        desktop.keys_down = True
        player = None
        try:
            if not rig_helpers.wait_for(lambda: self.states()[states_before:] or not self.alive(),
                                        5, 0.002) or self.states()[states_before:] != ["recording"]:
                self.fail(f"the press did not start a recording: {self.states()[states_before:]}")
            player = subprocess.Popen(["paplay", "-d", "vmic_feed", str(speech)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            words_at = None
            while (left := pressed + hold - time.monotonic()) > 0:
                if words_at is None and len(self.logged(LIVE_WORDS)) > words_before:
                    words_at = time.monotonic()
                changes.wait(min(left, 0.05))
            held_cpu = cpu_seconds(self.process.pid) - cpu_before
            released = send_keys(desktop.keys, "up space Shift_L Super_L")
            desktop.keys_down = False
            held_wall = released - pressed
            if words_at is None and len(self.logged(LIVE_WORDS)) > words_before:
                words_at = released  # came with the release: no later than this

            shown = []  # (time, text) at each change of the window
            idle_at = None
            deadline = released + 120
            while time.monotonic() < deadline and self.alive():
                now, text = time.monotonic(), read(desktop.text)
                if not shown or shown[-1][1] != text:
                    shown.append((now, text))
                if idle_at is None and self.states()[states_before:][-1:] == ["idle"]:
                    idle_at = now
                if idle_at is not None and text and now - max(idle_at, shown[-1][0]) > 1.0:
                    break
                changes.wait(0.05)
        finally:
            stop(player)
        states = self.states()[states_before:]
        if not self.alive():
            self.fail("it ended during a dictation")
        if states != DICTATION_STATES:
            self.fail(f"the dictation logged the states {states}, not {DICTATION_STATES}")
        final = shown[-1][1] if shown else ""
        if not final:
            self.fail("the dictation left no text in the window")
        first_text = next(at for at, text in shown if text)
        final_at = next(at for at, text in shown if text == final)
        return {"text": final, "release_text": final_at - released,
                "release_first": first_text - released,
                "press_words": None if words_at is None else words_at - pressed,
                "draft": len(self.logged(DRAFT_PASTED)) > drafts_before,
                "cpu": held_cpu / held_wall}

    def end(self):
        ending = rig_helpers.end_run(self.process)
        if ending:
            raise Failure(f"tovira ({self.name}) {ending}\n  end of its log:\n{log_tail(self.log)}")


def spread(values, unit=1000.0, suffix=" ms"):
    """ "412 ms median (380-450, n=5)" of a list of seconds (or of shares, with unit 100)."""
    values = sorted(v * unit for v in values)
    return (f"{statistics.median(values):.0f}{suffix} median ({values[0]:.0f}-{values[-1]:.0f}, "
            f"n={len(values)})")


def megabytes(figures):
    rss, anon, file_backed = figures
    return f"VmRSS {rss / 1024:.1f} MB (anonymous {anon / 1024:.1f}, file {file_backed / 1024:.1f})"


SERIES = (("plain", False, False), ("low-latency", True, False), ("live words", False, True))


def measure_model(desktop, model_dir, cores, runs, soak, speeches, scripts):
    name = model_dir.name
    print(f"\n{name}, pinned to cores {cores} (load average {os.getloadavg()[0]:.1f} at start)",
          flush=True)
    for series, low_latency, overlay in SERIES:
        tovira = Tovira(desktop, f"{name}-{series.replace(' ', '-')}", model_dir, cores,
                        low_latency, overlay)
        tovira.wait_for_line(MODEL_LOADED, 120)
        if series == "plain":
            print(f"  memory, idle with the model mapped: {megabytes(tovira.settled_memory())}",
                  flush=True)
        else:
            time.sleep(1.0)
        results = {hold: [] for hold in DICTATIONS}
        for _ in range(runs):
            for hold in DICTATIONS:
                results[hold].append(tovira.dictate(speeches[hold], hold))
        tovira.end()
        for hold, figures in results.items():
            reference = [w for clip in DICTATIONS[hold] for w in words(scripts[clip])]
            errors = sum(word_errors(reference, words(f["text"])) for f in figures)
            line = f"  {series:11s} {hold:2d} s: release -> "
            if low_latency:
                drafts = sum(1 for f in figures if f["draft"])
                line += (f"first text {spread([f['release_first'] for f in figures])} "
                         f"(a draft in {drafts} of {len(figures)}), -> final text "
                         f"{spread([f['release_text'] for f in figures])}")
            else:
                line += f"text {spread([f['release_text'] for f in figures])}"
            if overlay:
                seen = [f["press_words"] for f in figures if f["press_words"] is not None]
                line += (f"; press -> first live words {spread(seen)}" if seen
                         else "; no live words shown")
            line += (f"; CPU while recording {spread([f['cpu'] for f in figures], 100, ' %')} of "
                     f"a core; WER {errors / (len(reference) * len(figures)):.3f}")
            print(line, flush=True)

    tovira = Tovira(desktop, f"{name}-soak", model_dir, cores)
    tovira.wait_for_line(MODEL_LOADED, 120)
    time.sleep(1.0)
    tovira.dictate(speeches[2], 2)
    warm = tovira.settled_memory()
    started = time.monotonic()
    for _ in range(soak - 1):
        tovira.dictate(speeches[2], 2)
    elapsed = time.monotonic() - started
    after = tovira.settled_memory()
    tovira.end()
    print(f"  memory after 1 dictation: {megabytes(warm)}", flush=True)
    print(f"  memory after {soak} dictations of 2 s: {megabytes(after)}; "
          f"{(after[0] - warm[0]) / 1024:+.1f} MB since the first ({elapsed:.0f} s)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--models", default="tiny,base",
                        help="openai/whisper-NAME, comma-separated")
    parser.add_argument("--models-dir", type=Path,
                        default=Path(pwd.getpwuid(os.getuid()).pw_dir) / ".cache/tovira/models")
    parser.add_argument("--runs", type=int, default=5, help="dictations of each length per series")
    parser.add_argument("--soak", type=int, default=100, help="dictations for the memory figure")
    parser.add_argument("--cores", default="0,1", help="taskset's list for tovira")
    parser.add_argument("--quick", action="store_true", help="2 runs, 10 soak dictations")
    options = parser.parse_args()
    if options.quick:
        options.runs, options.soak = 2, 10
    if options.runs < 1 or options.soak < 1:
        sys.exit("--runs and --soak must be at least 1")
    build = rig_helpers.rig_build(options.build, PROGRAMS, "tovira key-sender tovira-text-window")
    model_dirs = [options.models_dir / "openai" / f"whisper-{m}" for m in options.models.split(",")]
    for folder in model_dirs:
        if not (folder / "model.safetensors").is_file():
            sys.exit(f"no checkpoint in {folder}: scripts/fetch-model openai/{folder.name}")
    scripts = clip_scripts()
    print(f"tovira {build / 'src/app/tovira'}, cores {options.cores}, {options.runs} runs, "
          f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f}")

    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        speeches = {}
        for hold, names in DICTATIONS.items():
            speeches[hold] = work / f"speech-{hold}s.wav"
            seconds = join_clips(names, speeches[hold])
            print(f"  {hold:2d} s dictation: {seconds:.1f} s of speech from {', '.join(names)}")
        desktop = None
        try:
            desktop = Desktop(build, work)
            empty = work / "no-model"
            empty.mkdir()
            tovira = Tovira(desktop, "no-model", empty, options.cores)
            tovira.wait_for_line("[Engine]", 60)
            print(f"\nmemory, idle with no model: {megabytes(tovira.settled_memory())}", flush=True)
            tovira.end()
            for folder in model_dirs:
                measure_model(desktop, folder, options.cores, options.runs, options.soak,
                              speeches, scripts)
        except (Failure, OSError, subprocess.SubprocessError) as error:
            print(f"local_dictation_bench: FAIL, the figures so far are all there are\n  {error}",
                  file=sys.stderr)
            sys.exit(1)
        finally:
            if desktop is not None:
                desktop.close()
    print(f"\nload average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
