"""Shared by the make_reference.py steps: paths, clips, model loading, compact JSON."""

import hashlib
import json
import math
import os
import sys

import numpy as np
import soundfile
import torch
import transformers
from transformers import WhisperForConditionalGeneration, WhisperProcessor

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
# Short clips also transcribed with timestamps (one window, the timestamp rules on)
TIMESTAMP_CLIPS = ["clips/en_us_fox.wav", "clips/flite_slt_doctor.wav", "clips/en_us_numbers.wav",
                   "clips/de_morning.wav", "clips/silence_3s.wav"]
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



def load_model(name):
    proc = WhisperProcessor.from_pretrained(name)
    model = WhisperForConditionalGeneration.from_pretrained(name, dtype=torch.float32).eval()
    return proc, model


def features(proc, audio):
    return proc.feature_extractor(audio, sampling_rate=SAMPLE_RATE, return_tensors="pt").input_features


def token_id(tok, name):
    i = tok.convert_tokens_to_ids(name)
    # a name the vocabulary lacks maps to the unknown token, which is <|endoftext|> itself here
    return None if (i == tok.unk_token_id and name != tok.unk_token) else i


def no_speech_token(tok):
    for name in ("<|nospeech|>", "<|nocaptions|>"):
        i = token_id(tok, name)
        if i is not None:
            return name, i
    raise SystemExit("the tokenizer has neither <|nospeech|> nor <|nocaptions|>")


def forced_prompt(tok, language):
    names = ["<|startoftranscript|>", f"<|{language}|>", "<|transcribe|>", "<|notimestamps|>"]
    return [token_id(tok, n) for n in names]


def greedy_generate(model, feats, language):
    return model.generate(feats, language=language, task="transcribe", num_beams=1, do_sample=False,
                          temperature=0.0, return_timestamps=False, return_dict_in_generate=True,
                          output_scores=True, output_logits=True)


def greedy_ids(model, tok, feats, language):
    """The forced prompt and the generated ids after it; checks generate() used that prompt."""
    out = greedy_generate(model, feats, language)
    seq = out.sequences[0].tolist()
    prompt = forced_prompt(tok, language)
    if seq[:len(prompt)] != prompt:
        raise SystemExit(f"generate() returned {seq[:8]}..., not the forced prompt {prompt}")
    return prompt, seq[len(prompt):]


def sha256(rel):
    with open(os.path.join(HERE, rel), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def top2(row):
    v, i = torch.topk(row, 2)
    return [int(i[0]), g6(v[0]), int(i[1]), g6(v[1])]


