#!/usr/bin/env python3
"""An instant OpenAI-compatible speech service for link_bench, over TLS 1.3 (or plain HTTP).

    tls_service.py --host ADDR --port N --log PATH --transcript TEXT [--cert PEM --key PEM]

Serves POST .../audio/transcriptions (the answer is TEXT at once), POST .../chat/completions and
GET .../models, with HTTP/1.1 keep-alive so a warmed-up connection stays open as a real
service's does. Bodies may come with a length or chunked, so an upload that streams while the
user speaks is read as it arrives. Each request appends one JSON line to the log: path, the body's
bytes, the form's text fields, the audio part's content type and bytes, and "headers_ms" /
"received_ms" / "answered_ms" (CLOCK_MONOTONIC in ms, the clock time.monotonic reads in every
network namespace) when the request's head, then the whole body had been read and when the answer
had been written. Prints "ready" once
listening. Runs until SIGTERM.
"""
import argparse
import json
import re
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IDLE_SECONDS = 120  # an idle kept-alive connection is closed after this, as a real service does
BOUNDARY = re.compile(rb'boundary="?([^";]+)"?')


def form_parts(content_type, body):
    """[(headers text, payload bytes)] of a multipart/form-data body; [] for any other body."""
    found = BOUNDARY.search(content_type.encode("latin-1"))
    if not found:
        return []
    parts = []
    for chunk in body.split(b"--" + found.group(1))[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, payload = chunk.partition(b"\r\n\r\n")
        parts.append((head.decode("utf-8", "replace"), payload[:-2]))  # the part's final CRLF
    return parts


def describe_form(content_type, body):
    """The form's text fields and its audio part (the one carrying a file name)."""
    fields, audio = {}, None
    for head, payload in form_parts(content_type, body):
        name = re.search(r'name="([^"]*)"', head)
        if "filename=" in head:
            kind = re.search(r"Content-Type:\s*(\S+)", head, re.IGNORECASE)
            audio = {"content_type": kind.group(1) if kind else "", "bytes": len(payload)}
        elif name:
            fields[name.group(1)] = payload.decode("utf-8", "replace")[:200]
    return fields, audio


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_SECONDS
    # An answer leaves at once: with Nagle's rule its last segment would wait a round trip for
    # the client's acknowledgement of the first, and the service would not be instant.
    disable_nagle_algorithm = True

    def log_message(self, *_):  # the JSON log is the record; nothing on the console
        pass

    def read_body(self):
        # When each chunk came: a streamed body shows most of its bytes long before its end.
        self.arrivals = []
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.arrivals.append((time.monotonic(), size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def late_bytes(self, received, window=0.5):
        """The body's bytes that came in its last `window` seconds (all of them if not chunked)."""
        if not self.arrivals:
            return None
        return sum(size for at, size in self.arrivals if received - at <= window)

    def answer(self, status, document):
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, entry):
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def do_GET(self):  # noqa: N802 - the name http.server calls
        received = time.monotonic()
        self.answer(200, {"object": "list", "data": [{"id": "whisper-1", "object": "model"}]})
        self.record({"method": "GET", "path": self.path, "bytes": 0,
                     "received_ms": received * 1000, "answered_ms": time.monotonic() * 1000})

    def do_POST(self):  # noqa: N802
        headers_read = time.monotonic()
        body = self.read_body()
        received = time.monotonic()
        entry = {"method": "POST", "path": self.path, "bytes": len(body)}
        if self.path.endswith("/audio/transcriptions"):
            entry["fields"], entry["audio"] = describe_form(self.headers.get("Content-Type", ""),
                                                            body)
            self.answer(200, {"text": self.server.transcript})
        elif self.path.endswith("/chat/completions"):
            try:
                messages = json.loads(body).get("messages", [])
                text = messages[-1].get("content", "") if messages else ""
            except (ValueError, AttributeError):
                text = ""
            self.answer(200, {"choices": [{"index": 0, "message": {"role": "assistant",
                                                                   "content": text}}]})
        else:
            self.answer(404, {"error": {"message": f"no such path {self.path}"}})
        entry.update(headers_ms=headers_read * 1000, received_ms=received * 1000,
                     answered_ms=time.monotonic() * 1000, chunks=len(self.arrivals),
                     bytes_in_last_500ms=self.late_bytes(received))
        self.record(entry)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    options = parser.parse_args()
    server = ThreadingHTTPServer((options.host, options.port), Handler)
    server.daemon_threads = True
    server.log_path, server.log_lock = options.log, threading.Lock()
    server.transcript = options.transcript
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.set_alpn_protocols(["http/1.1"])
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("ready", flush=True)
    server.serve_forever()
    server.server_close()
    sys.exit(0)


if __name__ == "__main__":
    main()
