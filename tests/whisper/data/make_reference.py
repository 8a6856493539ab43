#!/usr/bin/env python3
"""Reference outputs of Hugging Face transformers for the C++ Whisper engine's tests.

Made with: Python 3.11.7, torch 2.16.0 (CPU), transformers 5.27.1, tokenizers 0.23.3, numpy 2.4.6,
soundfile 0.14.0; checkpoints openai/whisper-tiny and openai/whisper-base (main branch) from the hub.

How to run (a one-off tool; neither the product nor CI needs Python packages):
    python3 -m venv /tmp/refvenv
    /tmp/refvenv/bin/pip install torch==2.16.0 transformers==5.27.1 safetensors numpy soundfile
    /tmp/refvenv/bin/python tests/whisper/data/make_reference.py all [--debug-dir /work/notes/ref-debug]
Steps one by one: tokenizer | logmel | debug | reference (see main()).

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
import math
import os
import sys

import numpy as np
import soundfile
import torch
import transformers
from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration, WhisperProcessor

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = ["openai/whisper-tiny", "openai/whisper-base"]
SAMPLE_RATE = 16000
WINDOW_S = 30.0
LOG_MEL_CLIP = "clips/en_us_thanks.wav"
LOG_MEL_FRAMES = 200
DEBUG_CLIP = "clips/en_us_fox.wav"
DEBUG_GENERATED_STEPS = 3
LANGUAGE_DETECTION_CLIPS = ["clips/en_us_fox.wav", "clips/flite_slt_doctor.wav", "clips/de_morning.wav",
                            "clips/fr_restaurant.wav", "clips/es_train.wav"]
# Clips with no speech have no language of their own: they are transcribed as English.
FALLBACK_LANGUAGE = "en"


def g6(x):
    """A float rounded to 6 significant digits (None for a non-finite value)."""
    x = float(x)
    if not math.isfinite(x):
        return None
    return float(f"{x:.6g}")


def versions():
    import tokenizers
    return {"python": sys.version.split()[0], "torch": torch.__version__, "transformers": transformers.__version__,
            "tokenizers": tokenizers.__version__, "numpy": np.__version__}


def write_json(name, obj, inline_keys=("clips", "cases", "decode_cases")):
    """Writes obj with one line per top-level key, and one line per item of the long lists."""
    lines = ["{"]
    items = list(obj.items())
    for i, (key, value) in enumerate(items):
        comma = "," if i + 1 < len(items) else ""
        if key in inline_keys and isinstance(value, list):
            lines.append(f"{json.dumps(key)}: [")
            for j, item in enumerate(value):
                c = "," if j + 1 < len(value) else ""
                lines.append(json.dumps(item, ensure_ascii=False, separators=(",", ":")) + c)
            lines.append("]" + comma)
        else:
            lines.append(f"{json.dumps(key)}: {json.dumps(value, ensure_ascii=False, separators=(',', ':'))}{comma}")
    lines.append("}")
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def load_clips():
    with open(os.path.join(HERE, "clips.json"), encoding="utf-8") as f:
        return json.load(f)["clips"]


def read_wav(rel):
    data, rate = soundfile.read(os.path.join(HERE, rel), dtype="int16", always_2d=False)
    if rate != SAMPLE_RATE or data.ndim != 1:
        raise SystemExit(f"{rel}: expected 16 kHz mono, got {rate} Hz, shape {data.shape}")
    return data.astype(np.float32) / 32768.0


# ---------------------------------------------------------------------------------------------- tokenizer

TOKENIZER_STRINGS = [
    "hello world", " hello world", "Hello world ", "  two leading spaces", "trailing spaces   ", "", " ", "a",
    "The quick brown fox jumps over the lazy dog.", "Hello, world! How are you?", "It's a dog's life; isn't it?",
    "don't can't won't I'll we've", "\"Quoted\" (round) [square] {curly} <angle>", "1234567890",
    "Call 555-0142 at 9:30 on 03/01/2027.", "3.14159 and 1,000,000 and 50%", "café naïve résumé",
    "Grüße aus München: Straße, Übermaß, Öl", "¿Dónde está la estación? ¡Vamos!", "Ça va très bien, merci.",
    "日本語のテキストです。", "中文测试", "한국어 문장", "Привет, как дела?", "Ελληνικά", "שלום עולם",
    "🎉🚀 emoji 👍🏽", "Tovira, PulseAudio, Kubernetes", "OpenBLAS, SQLite, libcurl, XInput2, qtkeychain",
    "e-mail: someone@example.com, https://example.org/a?b=c", "tabs\tand\nnew lines", "UPPER lower MiXeD",
    "   many   spaces   between   ", "<|endoftext|>", " ...!?", "naïve\u0301 combining", "ﬁne ligature",
]

SPECIAL_TOKEN_NAMES = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|fr|>", "<|es|>", "<|zh|>",
                       "<|su|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                       "<|nospeech|>", "<|nocaptions|>", "<|notimestamps|>", "<|0.00|>", "<|0.02|>", "<|30.00|>"]


def split_character_cases(tok):
    """Id sequences that cut a multi-byte character between tokens, and how they decode."""
    cases = []
    for text in ["🎉", "日本語", "Grüße", "👍🏽 ok", "한국어"]:
        ids = tok.encode(text, add_special_tokens=False)
        for n in range(1, len(ids) + 1):
            cases.append({"ids": ids[:n], "decode": tok.decode(ids[:n])})
        if len(ids) > 1:
            cases.append({"ids": ids[1:], "decode": tok.decode(ids[1:])})
    # a lone continuation byte followed by plain text, and plain text between two halves
    emoji = tok.encode("🎉", add_special_tokens=False)
    hello = tok.encode(" hello", add_special_tokens=False)
    for ids in [emoji[1:] + hello, emoji[:1] + hello + emoji[1:]]:
        cases.append({"ids": ids, "decode": tok.decode(ids)})
    return cases


def special_decode_cases(tok):
    prefix = [tok.convert_tokens_to_ids(t) for t in
              ["<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>"]]
    hello = tok.encode(" Hello world.", add_special_tokens=False)
    eot = tok.convert_tokens_to_ids("<|endoftext|>")
    t0, t1 = tok.convert_tokens_to_ids("<|0.00|>"), tok.convert_tokens_to_ids("<|1.50|>")
    cases = []
    for ids, opts in [(prefix + hello + [eot], {}), (prefix + hello + [eot], {"skip_special_tokens": True}),
                      ([t0] + hello + [t1], {}), ([t0] + hello + [t1], {"decode_with_timestamps": True})]:
        cases.append({"ids": ids, "options": opts, "decode": tok.decode(ids, **opts)})
    return cases


def make_tokenizer_cases():
    proc = WhisperProcessor.from_pretrained("openai/whisper-tiny")
    tok = proc.tokenizer
    unk = tok.unk_token_id
    special = {}
    for name in SPECIAL_TOKEN_NAMES:
        i = tok.convert_tokens_to_ids(name)
        # convert_tokens_to_ids falls back to the unknown token (<|endoftext|>) for a name the vocabulary lacks
        special[name] = i if (i != unk or name == tok.unk_token) else None
    cases = []
    for text in TOKENIZER_STRINGS:
        ids = tok.encode(text, add_special_tokens=False)
        cases.append({"text": text, "ids": ids, "decode": tok.decode(ids)})
    write_json("tokenizer_cases.json", {
        "made_by": "make_reference.py tokenizer",
        "versions": versions(),
        "tokenizer": f"openai/whisper-tiny, {type(tok).__name__}: encode(text, add_special_tokens=False), "
                     "decode(ids) with default options unless 'options' says otherwise",
        "notes": "special_tokens maps a name to its id, null when the vocabulary lacks it (this checkpoint "
                 "has <|nocaptions|>, not <|nospeech|>). The case '<|endoftext|>' shows that special-token "
                 "text inside the input is matched as the special token. decode() keeps special tokens "
                 "unless skip_special_tokens, and drops timestamp tokens unless decode_with_timestamps. "
                 "Bytes of an incomplete UTF-8 sequence decode to U+FFFD.",
        "vocab_size": len(tok),
        "special_tokens": special,
        "cases": cases,
        "decode_cases": split_character_cases(tok) + special_decode_cases(tok),
    })
    print("wrote tokenizer_cases.json")


# ---------------------------------------------------------------------------------------------- log-mel

def make_log_mel():
    fe = WhisperFeatureExtractor.from_pretrained("openai/whisper-tiny")
    audio = read_wav(LOG_MEL_CLIP)
    feats = fe(audio, sampling_rate=SAMPLE_RATE, return_tensors="np").input_features[0]  # [80][3000]
    part = np.ascontiguousarray(feats[:, :LOG_MEL_FRAMES], dtype="<f4")
    part.tofile(os.path.join(HERE, "log_mel_reference.f32"))
    write_json("log_mel_reference.json", {
        "made_by": "make_reference.py logmel",
        "versions": versions(),
        "clip": LOG_MEL_CLIP,
        "samples": int(audio.shape[0]),
        "extractor": "WhisperFeatureExtractor (openai/whisper-tiny) defaults: padded with zeros to 30 s "
                     "(480000 samples), 80 mel bins, n_fft 400, hop 160, full window of 3000 frames; torch path "
                     "(float32 torch.stft, center=True, reflect padding, periodic Hann window, last frame "
                     "dropped, floor at max-8 over the whole 3000 frames, then (x+4)/4)",
        "file": "log_mel_reference.f32",
        "dtype": "float32 little-endian",
        "layout": "row-major [n_mels][frames]: value(bin, frame) at index bin * frames + frame",
        "n_mels": int(part.shape[0]),
        "frames": int(part.shape[1]),
        "first_frame": 0,
        "full_window_frames": int(feats.shape[1]),
        "full_window_min": g6(feats.min()), "full_window_max": g6(feats.max()),
        "full_window_mean": g6(feats.mean()),
        "value_at_bin0_frame2999": g6(feats[0, 2999]),
    })
    print(f"wrote log_mel_reference.f32 {part.shape}")


# ---------------------------------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("step", choices=["all", "tokenizer", "logmel", "debug", "reference"])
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


if __name__ == "__main__":
    main()
