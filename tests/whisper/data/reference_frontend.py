"""Tokenizer cases and the log-mel reference (make_reference.py steps tokenizer and logmel)."""

import os

import numpy as np
from transformers import WhisperFeatureExtractor, WhisperProcessor

from reference_common import HERE, LOG_MEL_CLIP, LOG_MEL_FRAMES, SAMPLE_RATE, g6, read_wav, versions, write_json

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


def make_log_mel():
    fe = WhisperFeatureExtractor.from_pretrained("openai/whisper-tiny")
    audio = read_wav(LOG_MEL_CLIP)
    feats = fe(audio, sampling_rate=SAMPLE_RATE, return_tensors="np").input_features[0]  # [80][3000]
    part = np.ascontiguousarray(feats[:, :LOG_MEL_FRAMES], dtype="<f4")
    # the extractor's float64 numpy path, for a sense of how far two correct implementations drift apart
    padded = np.zeros(fe.n_samples, dtype=np.float32)
    padded[:audio.shape[0]] = audio
    numpy_feats = fe._np_extract_fbank_features(padded[None, :], "cpu")[0]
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
        "max_abs_diff_to_float64_numpy_path": g6(np.abs(numpy_feats - feats).max()),
    })
    print(f"wrote log_mel_reference.f32 {part.shape}")
