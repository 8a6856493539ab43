#!/usr/bin/env python3
"""Reference outputs of Hugging Face transformers for the C++ Whisper engine's tests.

Made with: Python 3.11.7, torch 2.16.0 (PyPI's default wheel, 2.16.0+cu132, run on the CPU with 8 threads),
transformers 5.27.1, tokenizers 0.23.3, numpy 2.4.6, soundfile 0.14.0; checkpoints openai/whisper-tiny and
openai/whisper-base (main branch) from the hub. The steps live in reference_frontend.py (tokenizer, logmel),
reference_debug.py (debug), reference_decoding.py (reference); reference_common.py holds what they share.

How to run (a one-off tool; neither the product nor CI needs Python packages):
    python3 -m venv /tmp/refvenv
    /tmp/refvenv/bin/pip install torch==2.16.0 transformers==5.27.1 safetensors numpy soundfile
    /tmp/refvenv/bin/python tests/whisper/data/make_reference.py all [--debug-dir /work/notes/ref-debug]
Steps one by one: tokenizer | logmel | debug | reference | check (check: the committed WAVs are the
ones the reference files were made from, by sha256 and length).

It reads the committed clips (clips/*.wav, listed in clips.json) and writes, beside itself:
  tokenizer_cases.json                     encode/decode cases and special token ids (tiny tokenizer)
  log_mel_reference.f32 / .json            log-mel of one short clip, frames 0..199, float32 LE [80][200]
  reference_whisper-tiny.json, reference_whisper-base.json
                                           greedy transcription per clip, top-2 logits per step, no-speech
                                           probability, language detection, long-form for the long clip
The debug dumps (raw float32 arrays for the engine's developers) go to --debug-dir, not into the repo.
"""

import argparse
import json
import os

import torch

from reference_common import HERE, MODELS, load_clips, read_wav, sha256
from reference_debug import make_debug_dumps
from reference_decoding import make_reference
from reference_frontend import make_log_mel, make_tokenizer_cases


def check_clips():
    """Fails when a committed WAV is not the one the reference files were made from."""
    bad = 0
    for name in sorted(os.listdir(HERE)):
        if not (name.startswith("reference_") and name.endswith(".json")):
            continue
        with open(os.path.join(HERE, name), encoding="utf-8") as f:
            ref = json.load(f)
        for entry in ref["clips"] + ref["timestamps"] + ref["long_form"]:
            if sha256(entry["file"]) != entry["sha256"] or read_wav(entry["file"]).shape[0] != entry["samples"]:
                print(f"{name}: {entry['file']} differs from the clip the reference was made from")
                bad += 1
    listed = {c["file"] for c in load_clips()}
    on_disk = {"clips/" + n for n in os.listdir(os.path.join(HERE, "clips"))}
    for extra in sorted(on_disk ^ listed):
        print(f"clips.json and clips/ disagree on {extra}")
        bad += 1
    if bad:
        raise SystemExit(1)
    print("clips match the reference files")


# ---------------------------------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("step", choices=["all", "tokenizer", "logmel", "debug", "reference", "check"])
    ap.add_argument("--debug-dir", default="/work/notes/ref-debug")
    ap.add_argument("--model", action="append", help="only this model (repeatable); default both")
    args = ap.parse_args()
    torch.manual_seed(0)
    torch.set_num_threads(min(8, os.cpu_count() or 1))
    if args.step in ("all", "tokenizer"):
        make_tokenizer_cases()
    if args.step in ("all", "logmel"):
        make_log_mel()
    if args.step in ("all", "debug"):
        make_debug_dumps(args.debug_dir)
    if args.step in ("all", "reference"):
        for model in args.model or MODELS:
            make_reference(model)
    if args.step in ("all", "check"):
        check_clips()


if __name__ == "__main__":
    main()
