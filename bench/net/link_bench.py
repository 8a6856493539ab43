#!/usr/bin/env python3
"""Release -> text of the built tovira across emulated links, next to the plain Python pipeline.

    scripts/with-rig bench/net/link_bench.py [--build build/release] [--runs 5] [--quick]
        [--upload-format wav,opus] [--mode upload|realtime] [--lengths 2,10,30,60]
        [--links home,mobile] [--loopback-runs 10]

Needs root. For each link the service runs in a network namespace made for the run, behind vde
`wirefilter` (emulated_link.py): "home" is 40 ms round trip, 5 Mbit/s up and 20 down (home
broadband to a cloud region), "mobile" 150 ms, 1 Mbit/s up and 10 down (mobile or hotel). The
service (tls_service.py) answers at once, over TLS 1.3 with a certificate from a CA made for the
run, which tovira trusts through SSL_CERT_FILE and the pipeline through REQUESTS_CA_BUNDLE.
Each cell is one link and one dictation length: a round holds the hotkey for the length while the
virtual microphone speaks, and lets go as a hand does (the trigger first, each modifier 30-70 ms
later), once for tovira per upload format (UPLOAD_FORMAT, and TRANSCRIPTION_MODE from --mode,
through its .env) and once for bench/app/python_pipeline.py, which takes turns with it.
It prints release -> text in the window (median and range), the bytes each dictation uploaded per
second of speech, and on loopback (plain HTTP, keys let go at once, short holds) the client's own
time: release -> text minus the 50 ms pause before the paste and the service's own time.
The realtime mode is passed through, but the service only answers uploads: a fake service that
transcribes as audio arrives is still to come.
Every namespace, bridge, tap and daemon made is removed at the end, also on failure, Ctrl+C or
SIGTERM. The figures count only when every dictation went through; otherwise no figures.
"""
import argparse
import importlib.util
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
import rig_helpers  # noqa: E402
from emulated_link import CertificateAuthority, EmulatedLink, free_prefix  # noqa: E402

_release_latency_module = importlib.util.spec_from_file_location("release_latency",
                                               HERE.parent / "app" / "release_latency.py")
release_latency = importlib.util.module_from_spec(_release_latency_module)
_release_latency_module.loader.exec_module(release_latency)
Failure, Dictation = release_latency.Failure, release_latency.Dictation

LINKS = {"home": ("40 ms / 5 Mbit/s", 40, 5_000_000, 20_000_000),
         "mobile": ("150 ms / 1 Mbit/s", 150, 1_000_000, 10_000_000)}
SERVICE_PORT = 8443
TRANSCRIPT = release_latency.TRANSCRIPT
PAUSE_MS = release_latency.PASTE_PAUSE_MS
SENTENCE = "benchmark dictation text for the release over a slow link"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def speech_of(length, sentence, folder):
    """A WAV of `length` seconds: the sentence again and again, a short gap between."""
    path = folder / f"speech-{length}.wav"
    with wave.open(str(sentence), "rb") as one:
        params, frames = one.getparams(), one.readframes(one.getnframes())
    gap = b"\0" * (params.sampwidth * params.framerate * 3 // 10)
    wanted = params.sampwidth * params.framerate * length
    body = b""
    while len(body) < wanted:
        body += frames + gap
    with wave.open(str(path), "wb") as out:
        out.setparams(params)
        out.writeframes(body[:wanted])
    return path


class LinkDesktop(release_latency.Desktop):
    """release_latency's desktop (text window, key sender, the dictation itself) with the TLS
    service started elsewhere."""

    answer_limit = 90

    def __init__(self, build, work, url, request_log):  # pylint: disable=super-init-not-called
        self.build, self.work, self.speech, self.url = build, work, None, url
        self.request_log = request_log
        self.requests = release_latency.GrowingFile(
            request_log,
            lambda line: json.loads(line) if release_latency.is_final_request(line) else None)
        self.text, self.ready = work / "text", work / "ready"
        self.ready.unlink(missing_ok=True)
        self.children, self.keys_down = [], False
        self.changes = release_latency.DirectoryChanges(work)
        self.env_file = work / "env"
        self.start([str(build / "tests/support/text_window/tovira-text-window"), "--output",
                    str(self.text), "--ready", str(self.ready), "--lifetime", "7200"])
        window = rig_helpers.wait_for(
            lambda: rig_helpers.read(self.ready).split()[0]
            if rig_helpers.read(self.ready).strip() else None, 15, 0.05)
        if not window:
            raise Failure("the text window did not come up")
        release_latency.xdotool("windowactivate", "--sync", window)
        self.keys = subprocess.Popen([str(build / "bench/app/key-sender")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.children.append(self.keys)

    def configure(self, upload_format, mode):
        self.env_file.write_text(f"TOVIRA_OPENAI_API_KEY=bench-dummy-key\n"
                                 f"TOVIRA_OPENAI_BASE_URL={self.url}\n"
                                 f"UPLOAD_FORMAT={upload_format}\nTRANSCRIPTION_MODE={mode}\n")

    def log_entries(self):
        return [json.loads(line) for line in rig_helpers.read(self.request_log).splitlines()
                if line.strip()]


class Service:
    """tls_service.py, in the link's namespace or on loopback."""

    def __init__(self, work, name, host, port, authority=None, link=None):
        # TOVIRA_BENCH_REQUESTS_DIR keeps the service's request log after the run, for a look at
        # when each body's bytes came.
        kept = os.environ.get("TOVIRA_BENCH_REQUESTS_DIR")
        self.log = (Path(kept) if kept else work) / f"requests-{name}.log"
        self.log.unlink(missing_ok=True)
        argv = [sys.executable, str(HERE / "tls_service.py"), "--host", host, "--port",
                str(port), "--log", str(self.log), "--transcript", TRANSCRIPT]
        if authority:
            argv += ["--cert", str(authority.cert), "--key", str(authority.key)]
        self.process, self.owned = None, link is None
        if link:
            self.process = link.start("service", argv, namespace=True, stdout=subprocess.PIPE)
        else:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE)
        if self.process.stdout.readline().strip() != b"ready":
            raise Failure(f"the fake service did not start (see {work})")
        scheme = "https" if authority else "http"
        self.url = f"{scheme}://{host}:{port}/v1"

    def close(self):
        if self.owned:
            rig_helpers.stop(self.process)


def dictate(who, desktop, dictation, seconds):
    """One dictation; (release -> text ms, uploaded bytes per second, service's own ms,
    release -> the final request's head at the service ms)."""
    entries_before = len(desktop.log_entries())
    figures = who.dictate(desktop, dictation)
    new = desktop.log_entries()[entries_before:]
    finals = [e for e in new if e.get("path", "").endswith("/audio/transcriptions")
              and "temperature" not in e.get("fields", {})]
    uploaded = sum(e.get("bytes", 0) for e in new if e.get("method") == "POST")
    own = started = 0.0
    if finals:
        last = finals[-1]
        own = last["answered_ms"] - last["received_ms"]
        # figures[1] is release -> whole request read; the body took received - headers of it.
        started = figures[1] - (last["received_ms"] - last.get("headers_ms", last["received_ms"]))
    return figures[2], uploaded / seconds, own, started


def link_cells(build, work, options, prefix, authority, speeches, results):
    randomness = random.Random(options.seed)
    for name in options.links:
        label, rtt, up, down = LINKS[name]
        link = EmulatedLink(f"tnb{os.getpid() % 100000}", work, prefix, rtt, up, down)
        desktop = pipeline = None
        try:
            service = Service(work, name, link.far, SERVICE_PORT, authority, link)
            desktop = LinkDesktop(build, work, service.url, service.log)
            desktop.configure("wav", options.mode)
            pipeline = release_latency.PythonPipeline(desktop)
            for seconds in options.lengths:
                desktop.speech = speeches[seconds]
                for _ in range(options.runs):
                    dictation = Dictation(randomness, hand=True)
                    dictation.hold = seconds
                    for upload_format in options.upload_format:
                        desktop.configure(upload_format, options.mode)
                        tovira = release_latency.Tovira(desktop, False)
                        results.setdefault((label, seconds, upload_format), []).append(
                            dictate(tovira, desktop, dictation, seconds))
                        tovira.end()
                    results.setdefault((label, seconds, "python"), []).append(
                        dictate(pipeline, desktop, dictation, seconds))
                # As it goes, so a long run that fails later still leaves its figures.
                print(f"  {label}, {seconds} s: " + ", ".join(
                    f"{key} {spread([r[0] for r in results[(label, seconds, key)]])} ms"
                    for key in [*options.upload_format, "python"]), file=sys.stderr, flush=True)
            pipeline.command("quit")
        finally:
            if desktop:
                desktop.close()
            link.close()


def loopback_cell(build, work, options, speeches, results):
    randomness = random.Random(options.seed)
    service = Service(work, "loopback", "127.0.0.1", free_port())
    desktop = None
    try:
        desktop = LinkDesktop(build, work, service.url, service.log)
        desktop.speech = speeches["short"]
        desktop.configure("wav", options.mode)
        pipeline = release_latency.PythonPipeline(desktop)
        for _ in range(options.loopback_runs):
            dictation = Dictation(randomness, hand=False)
            tovira = release_latency.Tovira(desktop, False)
            results.setdefault("tovira", []).append(
                dictate(tovira, desktop, dictation, dictation.hold))
            tovira.end()
            results.setdefault("python", []).append(
                dictate(pipeline, desktop, dictation, dictation.hold))
        pipeline.command("quit")
    finally:
        if desktop:
            desktop.close()
        service.close()


def spread(values):
    values = sorted(values)
    return f"{statistics.median(values):,.0f} ({values[0]:,.0f}-{values[-1]:,.0f})"


def report(options, link_results, loopback_results):
    rows = [(f"tovira {f}", f) for f in options.upload_format] + [("python", "python")]
    width = 24

    def table(title, figure):
        print(f"\n{title}")
        print(f"{'link':<18} {'program':<12}" + "".join(f"{str(s) + ' s':>{width}}"
                                                      for s in options.lengths))
        for name in options.links:
            label = LINKS[name][0]
            for program, key in rows:
                cells = [spread([r[figure] for r in link_results[(label, s, key)]])
                         for s in options.lengths]
                print(f"{label:<18} {program:<12}" + "".join(f"{c:>{width}}" for c in cells))

    if options.links:
        table(f"release -> text, ms: median (min-max) of {options.runs}, mode {options.mode}", 0)
        table("release -> the final request's head reaches the service, ms", 3)
        print("\nbytes uploaded per second of speech, kB/s: median (min-max)")
        for program, key in rows:
            every = [r[1] / 1000 for name in options.links for s in options.lengths
                     for r in link_results[(LINKS[name][0], s, key)]]
            print(f"  {program:<12} {statistics.median(every):.1f} "
                  f"({min(every):.1f}-{max(every):.1f})")
    if loopback_results:
        print(f"\nloopback, keys let go at once, n={options.loopback_runs}: client's own time "
              f"after the release (release -> text - {PAUSE_MS} ms pause - service's own time)")
        for program in ("tovira", "python"):
            own = [r[0] - PAUSE_MS - r[2] for r in loopback_results[program]]
            print(f"  {program:<8} median {statistics.median(own):.1f} ms "
                  f"(min {min(own):.1f}, max {max(own):.1f})")


def interrupted(number, _frame):
    raise SystemExit(128 + number)  # through every finally, so the links are taken down


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, help="dictations a cell (5; --quick: 2)")
    parser.add_argument("--quick", action="store_true",
                        help="2 runs of 2 and 10 s dictations, 5 on loopback")
    parser.add_argument("--upload-format", default="wav,opus")
    parser.add_argument("--mode", choices=("upload", "realtime"), default="upload")
    parser.add_argument("--lengths", help="seconds (2,10,30,60; --quick: 2,10)")
    parser.add_argument("--links", default="home,mobile")
    parser.add_argument("--loopback-runs", type=int, help="10; --quick: 5; 0: none")
    parser.add_argument("--seed", type=int, default=23)
    options = parser.parse_args()
    # What is given explicitly wins over --quick.
    defaults = (2, "2,10", 5) if options.quick else (5, "2,10,30,60", 10)
    for name, value in zip(("runs", "lengths", "loopback_runs"), defaults):
        if getattr(options, name) is None:
            setattr(options, name, value)
    options.lengths = [int(s) for s in options.lengths.split(",")]
    options.links = [n for n in options.links.split(",") if n]
    options.upload_format = [f for f in options.upload_format.split(",") if f]
    if (options.runs < 1 or not options.lengths or min(options.lengths) < 1
            or any(n not in LINKS for n in options.links)
            or any(f not in ("wav", "opus") for f in options.upload_format)):
        sys.exit("link_bench: --runs >= 1, lengths >= 1 s, links among "
                 f"{','.join(LINKS)}, formats among wav,opus")
    if os.geteuid() != 0:
        sys.exit("link_bench: needs root (network namespaces, taps, bridges)")
    build = rig_helpers.rig_build(options.build, release_latency.PROGRAMS,
                                  "tovira key-sender tovira-text-window")
    for signal_number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signal_number, interrupted)
    if options.mode == "realtime":
        print("link_bench: the fake service answers uploads only; realtime figures wait for a "
              "service that transcribes as audio arrives", file=sys.stderr)
    link_results, loopback_results = {}, {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("TOVIRA_RIG_DIR")) as scratch:
        work = Path(scratch)
        try:
            sentence = work / "sentence.wav"
            subprocess.run(["flite", "-voice", "kal16", "-t", SENTENCE, "-o", str(sentence)],
                           check=True, timeout=30)
            speeches = {s: speech_of(s, sentence, work) for s in options.lengths}
            speeches["short"] = speech_of(2, sentence, work)
            # Every link of the run takes the same addresses, one link at a time.
            prefix = free_prefix()
            authority = CertificateAuthority(work, [f"{prefix}.2", "127.0.0.1"])
            # Only the run's CA is trusted: a bundle named elsewhere would take precedence.
            for other in ("CURL_CA_BUNDLE", "SSL_CERT_DIR"):
                os.environ.pop(other, None)
            os.environ["SSL_CERT_FILE"] = str(authority.ca)
            os.environ["REQUESTS_CA_BUNDLE"] = str(authority.ca)
            if options.loopback_runs > 0:
                loopback_cell(build, work, options, speeches, loopback_results)
            link_cells(build, work, options, prefix, authority, speeches, link_results)
        except (Failure, OSError, RuntimeError, subprocess.SubprocessError) as error:
            print(f"link_bench: FAIL, no figures reported\n  {error}", file=sys.stderr)
            sys.exit(1)
    report(options, link_results, loopback_results)


if __name__ == "__main__":
    main()
