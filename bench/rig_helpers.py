"""Small helpers shared by the benchmark and soak scripts that drive the real program."""

import subprocess
import time
from pathlib import Path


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
        return Path(path).read_text()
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
