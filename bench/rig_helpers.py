"""Small helpers shared by the benchmark and soak scripts that drive the real program."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

STATE_PREFIX = "[State] Changed to "


def wait_for(predicate, timeout=15.0, step=0.05):
    """Polls `predicate` every `step` seconds; its first true value, or None after `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def read(path):
    """The file's text, or "" while it does not exist or cannot be read."""
    try:
        return Path(path).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return ""


def stop(process):
    """Ends a child politely, then firmly; nothing for a child that is absent or already gone."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=5)


def describe_exit(returncode):
    """A child's return code in words: "status 3" or "signal SIGSEGV"."""
    if returncode is not None and returncode < 0:
        try:
            return f"signal {signal.Signals(-returncode).name}"
        except ValueError:
            return f"signal {-returncode}"
    return f"status {returncode}"


def running(process):
    """True while the child runs (a zombie counts as ended: its /proc figures are all zero)."""
    if process is None or process.poll() is not None:
        return False
    state = [line for line in read(f"/proc/{process.pid}/status").splitlines()
             if line.startswith("State:")]
    return bool(state) and state[0].split()[1] not in ("Z", "X")


def end_run(process):
    """Stops a program that must still be running at the end of a measurement, and checks it
    quits cleanly when asked. "" when all was well, else what went wrong."""
    if process is None:
        return "never started"
    if process.poll() is not None:
        return f"ended by itself ({describe_exit(process.returncode)})"
    stop(process)
    if process.returncode != 0:
        return f"did not quit cleanly on SIGTERM ({describe_exit(process.returncode)})"
    return ""


def state_changes(log_text):
    """The states tovira's log reports entering, in order: "recording", "processing", "idle"..."""
    return [line[len(STATE_PREFIX):].split(" ", 1)[0] for line in log_text.splitlines()
            if line.startswith(STATE_PREFIX)]


def status_item_shown():
    """True once a tovira status item is visible on the display."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^tovira$"],
                           capture_output=True, text=True, timeout=10, check=False)
    return bool(found.stdout.strip())


def wait_until_up(process, timeout=20.0):
    """Waits for tovira's status item; "" once shown, else why it did not come up."""
    if wait_for(lambda: running(process) and status_item_shown(), timeout, 0.2):
        return ""
    if process.poll() is not None:
        return f"tovira ended at start-up ({describe_exit(process.returncode)})"
    return f"tovira showed no status item within {timeout:.0f} s"


def log_tail(path, lines=15):
    """The last lines of a log, indented, for a failure report."""
    tail = read(path).splitlines()[-lines:]
    return "\n".join(f"    | {line}" for line in tail) if tail else "    (empty log)"


def rig_build(build, programs, targets):
    """The build folder, resolved, once the rig is running and every one of `programs` (paths
    inside the build) is there; ends the script otherwise, naming the `targets` to build."""
    if not os.environ.get("TOVIRA_RIG"):
        sys.exit("run inside scripts/with-rig")
    build = Path(build).resolve()
    for program in programs:
        if not (build / program).is_file():
            sys.exit(f"missing {build / program}: build {targets} first")
    return build
