#!/usr/bin/python3
"""The plain Python dictation pipeline tovira is compared with (Debian's python3 and packages).

    /usr/bin/python3 bench/app/python_pipeline.py --url URL --env-file PATH --log PATH

Holding Super+Shift+Space records from the default source with PyAudio; letting go of any of them
posts the WAV to URL (an OpenAI-style transcription endpoint) with requests, puts the text on the
clipboard with pyperclip (through xclip) and, after the same 50 ms pause tovira makes, presses
Ctrl+V with pynput.
It reacts only while armed: standard input takes "arm", "disarm" and "quit", one a line.
Each step is appended to the --log file as "ready", "recording", "processing", "pasted" or
"error: ...", so a benchmark can time it the way it times tovira's log. The API key is read from
the TOVIRA_OPENAI_API_KEY line of the --env-file, never from the command line.
"""
import argparse
import io
import sys
import threading
import time
import wave

import pyaudio
import pyperclip
import requests
from pynput import keyboard

RATE = 16000
PASTE_PAUSE = 0.05
COMBINATION = {keyboard.Key.cmd, keyboard.Key.shift, keyboard.Key.space}


def read_key(env_file):
    with open(env_file, encoding="utf-8") as lines:
        for line in lines:
            name, _, value = line.strip().partition("=")
            if name == "TOVIRA_OPENAI_API_KEY":
                return value
    sys.exit("python_pipeline: no TOVIRA_OPENAI_API_KEY in the env file")


class Pipeline:
    def __init__(self, url, key, log):
        self.url, self.key, self.log_path = url, key, log
        self.audio = pyaudio.PyAudio()
        self.paster = keyboard.Controller()
        self.session = requests.Session()
        self.held = set()
        self.armed = False
        self.stream = None
        self.frames = []
        self.lock = threading.Lock()

    def log(self, line):
        with open(self.log_path, "a", encoding="utf-8") as out:
            out.write(line + "\n")

    def on_press(self, key):
        self.held.add(key)
        if self.armed and self.stream is None and COMBINATION <= self.held:
            self.frames = []
            self.stream = self.audio.open(format=pyaudio.paInt16, channels=1, rate=RATE,
                                          input=True, frames_per_buffer=1024,
                                          stream_callback=self.on_audio)
            self.log("recording")

    def on_audio(self, data, _count, _time, _status):
        self.frames.append(data)
        return None, pyaudio.paContinue

    def on_release(self, key):
        self.held.discard(key)
        if self.stream is not None and key in COMBINATION:
            stream, self.stream = self.stream, None
            self.log("processing")
            threading.Thread(target=self.finish, args=(stream,), daemon=True).start()

    def finish(self, stream):
        try:
            stream.stop_stream()
            stream.close()
            wav = io.BytesIO()
            with wave.open(wav, "wb") as out:
                out.setnchannels(1)
                out.setsampwidth(2)
                out.setframerate(RATE)
                out.writeframes(b"".join(self.frames))
            answer = self.session.post(
                self.url, headers={"Authorization": f"Bearer {self.key}"},
                files={"file": ("speech.wav", wav.getvalue(), "audio/wav")},
                data={"model": "whisper-1"}, timeout=30)
            answer.raise_for_status()
            pyperclip.copy(answer.json()["text"])
            time.sleep(PASTE_PAUSE)
            with self.paster.pressed(keyboard.Key.ctrl):
                self.paster.press("v")
                self.paster.release("v")
            self.log("pasted")
        except Exception as error:  # noqa: BLE001 - reported to the benchmark, which fails
            self.log(f"error: {error}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--env-file", required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    # What pyperclip uses on an X desktop without GTK bindings for Python.
    pyperclip.set_clipboard("xclip")
    pipeline = Pipeline(options.url, read_key(options.env_file), options.log)
    with keyboard.Listener(on_press=pipeline.on_press, on_release=pipeline.on_release):
        pipeline.log("ready")
        for line in sys.stdin:
            command = line.strip()
            if command == "quit":
                break
            pipeline.armed = command == "arm"
    pipeline.audio.terminate()


if __name__ == "__main__":
    main()
