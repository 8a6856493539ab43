#!/usr/bin/env python3
"""Release-to-text latency of the built tovira in a Wayland session: the rig's headless sway,
the hotkey a compositor binding, the text typed through the virtual keyboard.

    scripts/with-rig bench/app/wayland_release_latency.py [--build build/ci] [--runs 10]
                                                          [--seed 17] [--binding tovira|dbus-send]

Instant fake speech service on loopback, refinement off, overlay on. Each dictation holds
Super+Shift+Space (through the rig's virtual keyboard, tovira-wl-keys) for 0.5-1.5 s while the
virtual microphone plays a short sentence, then lets go as a hand does: the trigger first, each
modifier 30-70 ms later. sway's bindings on the combination run either `tovira --press` /
`tovira --release` (a second copy of the program that hands the command to the running one) or
`dbus-send` with the same method call, which is what the README suggests. It times:
  release -> "processing"         (the binding's command start included)
  release -> text in the focused Wayland window
"Release" is the moment just before the trigger's release is sent; the log and the window's
mirror file are polled every 0.5 ms. A dictation counts only when exactly the transcript arrives.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from rig_helpers import end_run, read, rig_build, stop, wait_for  # noqa: E402

TEXT = "benchmark dictation text for the release latency"
SERVICE = ("io.tovira.Tovira", "/io/tovira/Tovira", "io.tovira.Tovira")
PROCESSING = "[State] Changed to processing"


def binding_command(style, tovira, method):
    if style == "tovira":
        return f"{tovira} --{method.lower()}"
    name, path, interface = SERVICE
    return f"dbus-send --session --type=method_call --dest={name} {path} {interface}.{method}"


class Keys:
    """The rig's virtual keyboard, held open for the whole run."""

    def __init__(self, program, env):
        self.process = subprocess.Popen([str(program)], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != "ok":
            sys.exit(f"tovira-wl-keys: {command}: {answer}")

    def close(self):
        try:
            self.send("quit")
        except (BrokenPipeError, SystemExit):
            pass
        stop(self.process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/ci")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seed", type=int, default=17)
    parser.add_argument("--binding", choices=("tovira", "dbus-send"), default="dbus-send")
    args = parser.parse_args()

    build = rig_build(args.build, ["src/app/tovira", "tests/support/wayland_keys/tovira-wl-keys",
                                   "tests/support/text_window/tovira-text-window",
                                   "tests/support/fake_openai/fake-openai-server"],
                      "tovira tovira-wl-keys tovira-text-window fake-openai-server")
    wayland = os.environ.get("TOVIRA_RIG_WAYLAND_DISPLAY")
    if not wayland:
        sys.exit("the rig has no Wayland session (is sway installed?)")
    sway = os.environ["TOVIRA_RIG_SWAYSOCK"]
    tovira = build / "src/app/tovira"
    rng = random.Random(args.seed)

    scratch = Path(tempfile.mkdtemp(dir=os.environ["TOVIRA_RIG_DIR"]))
    scratch.chmod(0o755)
    wenv = dict(os.environ, WAYLAND_DISPLAY=wayland)
    processes = []
    bindings = []
    keys = None
    try:
        service = subprocess.Popen(
            [str(build / "tests/support/fake_openai/fake-openai-server"), "--port-file",
             str(scratch / "port"), "--transcript", TEXT],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(service)
        port = wait_for(lambda: read(scratch / "port").strip())
        (scratch / "env").write_text(
            f"TOVIRA_OPENAI_API_KEY=dummy-bench-key\nTOVIRA_OPENAI_BASE_URL=http://127.0.0.1:{port}/v1\n")
        (scratch / "env").chmod(0o600)

        # The rig keeps a keyboard of its own for the session; ours holds the combination.
        keys = Keys(build / "tests/support/wayland_keys/tovira-wl-keys", wenv)
        window_text = scratch / "window.txt"
        window = subprocess.Popen(
            [str(build / "tests/support/text_window/tovira-text-window"), "--output",
             str(window_text), "--lifetime", "900", "--app-id", "bench-window"],
            env=dict(wenv, QT_QPA_PLATFORM="wayland"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(window)
        log = scratch / "tovira.log"
        program = subprocess.Popen(
            [str(tovira)],
            env=dict(wenv, DISPLAY=os.environ["TOVIRA_RIG_XWAYLAND_DISPLAY"],
                     XDG_SESSION_TYPE="wayland", TOVIRA_ENV_FILE=str(scratch / "env"),
                     TOVIRA_STATS_FILE=str(scratch / "stats.json"), TOVIRA_REFINE="0",
                     TOVIRA_HUD="1", XDG_DATA_HOME=str(scratch / "data"),
                     XDG_STATE_HOME=str(scratch / "state")),
            stdout=log.open("w"), stderr=subprocess.STDOUT)
        processes.append(program)
        if not wait_for(lambda: "[Platform]" in read(log), 20):
            sys.exit("tovira did not start:\n" + read(log)[-2000:])
        for flags, method in (("--no-repeat", "Press"), ("--release", "Release")):
            line = f"bindsym {flags} Mod4+Shift+space exec {binding_command(args.binding, tovira, method)}"
            subprocess.run(["swaymsg", "-s", sway, line], stdout=subprocess.DEVNULL, check=True,
                           timeout=10)
            bindings.append(f"unbindsym {flags} Mod4+Shift+space")
        subprocess.run(["swaymsg", "-s", sway, "[app_id=bench-window] focus"],
                       stdout=subprocess.DEVNULL, check=False, timeout=10)
        sentence = scratch / "sentence.wav"
        subprocess.run(["flite", "-voice", "kal16", "-t", "short benchmark sentence", "-o",
                        str(sentence)], check=True, timeout=30)
        time.sleep(1.0)

        to_processing, to_text = [], []
        for run in range(args.runs):
            before = read(window_text)
            seen = read(log).count(PROCESSING)
            for key in ("Super_L", "Shift_L", "space"):
                keys.send(f"down {key}")
            hold = rng.uniform(0.5, 1.5)
            start = time.monotonic()
            subprocess.run(["paplay", "-d", "vmic_feed", str(sentence)], check=False, timeout=30)
            time.sleep(max(0.0, hold - (time.monotonic() - start)))
            gaps = [rng.uniform(0.03, 0.07), rng.uniform(0.03, 0.07)]
            released = time.monotonic()
            keys.send("up space")
            pending = ["Shift_L", "Super_L"]
            processing_at = None
            deadline = released + 15
            while read(window_text) == before and time.monotonic() < deadline:
                now = time.monotonic()
                if pending and now - released >= sum(gaps[: 3 - len(pending)]):
                    keys.send(f"up {pending.pop(0)}")
                if processing_at is None and read(log).count(PROCESSING) > seen:
                    processing_at = now
                time.sleep(0.0005)
            arrived = time.monotonic()
            for key in pending:
                keys.send(f"up {key}")
            got = read(window_text)[len(before):]
            if got.strip() != TEXT:
                sys.exit(f"dictation {run + 1}: the window got {got!r}\n" + read(log)[-2000:])
            if processing_at is not None:
                to_processing.append((processing_at - released) * 1000)
            to_text.append((arrived - released) * 1000)
            print(f"dictation {run + 1}: text after {to_text[-1]:.1f} ms", flush=True)
            time.sleep(1.0)

        problem = end_run(program)
        if problem:
            sys.exit(f"tovira {problem}")
        print(f"binding: {args.binding}; {args.runs} dictations; load {os.getloadavg()[0]:.2f}")
        if to_processing:
            print(f"release -> processing:  median {statistics.median(to_processing):7.1f} ms")
        print(f"release -> text:        median {statistics.median(to_text):7.1f} ms "
              f"(min {min(to_text):.1f}, max {max(to_text):.1f})")
    finally:
        for line in bindings:
            subprocess.run(["swaymsg", "-s", sway, line], stdout=subprocess.DEVNULL, check=False,
                           timeout=10)
        if keys is not None:
            keys.close()
        for process in reversed(processes):
            stop(process)


if __name__ == "__main__":
    main()
