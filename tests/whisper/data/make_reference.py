#!/usr/bin/env python3
"""Reference outputs of Hugging Face transformers for the C++ Whisper engine's tests.

Made with: Python 3.11.7, torch 2.16.0 (CPU), transformers 5.27.1, tokenizers 0.23.3, numpy 2.4.6,
soundfile 0.14.0; checkpoints openai/whisper-tiny and openai/whisper-base (main branch) from the hub.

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


# ---------------------------------------------------------------------------------------------- models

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


# ---------------------------------------------------------------------------------------------- debug dumps

DEBUG_README = """# Whisper debug dumps (not committed)

Made by tests/whisper/data/make_reference.py debug, with openai/whisper-tiny on {clip}
({versions}). Every .f32 file is raw little-endian float32, row-major, no header; shapes below are
[rows][columns] with the last index fastest. Batch dimension dropped.

| file | shape | what |
| --- | --- | --- |
| input_features.f32 | [80][3000] | WhisperFeatureExtractor log-mel of the clip padded to 30 s (same as the engine's input) |
| conv1_gelu.f32 | [384][3000] | gelu(conv1(input_features)): HF's layout, channel-major [channels][time] |
| conv2_gelu.f32 | [384][1500] | gelu(conv2(conv1_gelu)), stride 2: channel-major [channels][time] |
| encoder_input.f32 | [1500][384] | conv2_gelu transposed to [time][channels] plus embed_positions: the input of encoder layer 0 |
| encoder_layer0.f32 | [1500][384] | output of encoder layer 0 (pre-norm block: x + attn(ln(x)), then + mlp(ln(.))) |
| encoder_last_hidden_state.f32 | [1500][384] | encoder output after the last layer and the final layer_norm |
| decoder_embeddings.f32 | [{steps}][384] | decoder token embedding + positional embedding for the tokens below |
| decoder_layer0.f32 | [{steps}][384] | output of decoder layer 0 |
| decoder_logits.f32 | [{steps}][51865] | raw logits (before any logits processor) at each position |
| tokens.json | | the decoder tokens below and the whole greedy sequence of the clip |

decoder tokens (one forward pass, no cache): {tokens}
= the forced prefix <|startoftranscript|><|en|><|transcribe|><|notimestamps|> and the first {gen} tokens greedy
generated. Row i of decoder_logits holds the logits that predict token i+1, so row 3 is what the first generated
token ({first}) was chosen from (after suppression of the begin tokens and suppress_tokens).
Raw top-2 per row: {top2}
(rows 3.. agree with raw_top2 of this clip in reference_whisper-tiny.json, made with the cache, to about 1e-5)
Generated text of the whole clip: {text!r}
"""


def make_debug_dumps(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    proc, model = load_model("openai/whisper-tiny")
    tok = proc.tokenizer
    feats = features(proc, read_wav(DEBUG_CLIP))
    captured = {}

    def keep(name, transform=lambda t: t):
        def hook(_module, _inputs, output):
            t = output[0] if isinstance(output, tuple) else output
            captured[name] = transform(t.detach())
        return hook

    enc = model.model.encoder
    dec = model.model.decoder
    hooks = [enc.conv1.register_forward_hook(keep("conv1_gelu", torch.nn.functional.gelu)),
             enc.conv2.register_forward_hook(keep("conv2_gelu", torch.nn.functional.gelu)),
             enc.layers[0].register_forward_pre_hook(
                 lambda _m, args, kwargs: captured.__setitem__(
                     "encoder_input", (args[0] if args else kwargs["hidden_states"]).detach()), with_kwargs=True),
             enc.layers[0].register_forward_hook(keep("encoder_layer0")),
             dec.layers[0].register_forward_pre_hook(
                 lambda _m, args, kwargs: captured.__setitem__(
                     "decoder_embeddings", (args[0] if args else kwargs["hidden_states"]).detach()), with_kwargs=True),
             dec.layers[0].register_forward_hook(keep("decoder_layer0"))]
    with torch.no_grad():
        prompt, generated = greedy_ids(model, tok, feats, "en")
        seq = prompt + generated
        tokens = seq[:len(prompt) + DEBUG_GENERATED_STEPS]
        captured.clear()
        res = model(input_features=feats, decoder_input_ids=torch.tensor([tokens]), use_cache=False)
        encoder_out = res.encoder_last_hidden_state[0]
        logits = res.logits[0]
    for h in hooks:
        h.remove()
    arrays = {"input_features": feats[0], "conv1_gelu": captured["conv1_gelu"][0],
              "conv2_gelu": captured["conv2_gelu"][0], "encoder_input": captured["encoder_input"][0],
              "encoder_layer0": captured["encoder_layer0"][0], "encoder_last_hidden_state": encoder_out,
              "decoder_embeddings": captured["decoder_embeddings"][0],
              "decoder_layer0": captured["decoder_layer0"][0], "decoder_logits": logits}
    for name, t in arrays.items():
        a = np.ascontiguousarray(t.float().numpy(), dtype="<f4")
        a.tofile(os.path.join(out_dir, name + ".f32"))
        print(f"  {name}: {list(a.shape)}")
    top2 = []
    for row in logits:
        v, i = torch.topk(row, 2)
        top2.append([int(i[0]), g6(v[0]), int(i[1]), g6(v[1])])
    with open(os.path.join(out_dir, "README.md"), "w", encoding="utf-8") as f:
        f.write(DEBUG_README.format(clip=DEBUG_CLIP, versions=", ".join(f"{k} {v}" for k, v in versions().items()),
                                    steps=len(tokens), tokens=tokens, gen=DEBUG_GENERATED_STEPS, first=tokens[len(prompt)],
                                    top2=top2, text=tok.decode(generated, skip_special_tokens=True)))
    with open(os.path.join(out_dir, "tokens.json"), "w", encoding="utf-8") as f:
        json.dump({"clip": DEBUG_CLIP, "decoder_tokens": tokens, "generated_sequence": seq}, f)
    print(f"wrote debug dumps to {out_dir}")


# ---------------------------------------------------------------------------------------------- reference

def sha256(rel):
    import hashlib
    with open(os.path.join(HERE, rel), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def top2(row):
    v, i = torch.topk(row, 2)
    return [int(i[0]), g6(v[0]), int(i[1]), g6(v[1])]


class ProcessorLog:
    """What the logits processors did: the ids set to -inf, per step kind, across all clips."""

    def __init__(self):
        self.first = None
        self.later = None
        self.other_changes = 0

    def add(self, step, raw, processed):
        masked = set(torch.nonzero(torch.isinf(processed) & ~torch.isinf(raw)).flatten().tolist())
        same = torch.isinf(processed) | (processed == raw)
        self.other_changes += int((~same).sum())
        if step == 0:
            if self.first is not None and self.first != masked:
                raise SystemExit("the tokens suppressed at the first step differ between clips")
            self.first = masked
        else:
            if self.later is not None and self.later != masked:
                raise SystemExit("the tokens suppressed after the first step differ between steps")
            self.later = masked


def short_form(model, tok, clip, lang, log):
    audio = read_wav(clip["file"])
    feats = features(tok_proc[0], audio)
    prompt = forced_prompt(tok, lang)
    with torch.no_grad():
        out = greedy_generate(model, feats, lang)
        sot = model(input_features=feats, decoder_input_ids=torch.tensor([prompt[:1]]), use_cache=False).logits[0, 0]
    seq = out.sequences[0].tolist()
    if seq[:len(prompt)] != prompt:
        raise SystemExit(f"{clip['file']}: generate() used {seq[:8]}..., not {prompt}")
    generated = seq[len(prompt):]
    if len(out.scores) != len(generated):
        raise SystemExit(f"{clip['file']}: {len(out.scores)} score rows for {len(generated)} tokens")
    steps, raw_steps, logprobs = [], [], []
    for k, (tid, scores, raw) in enumerate(zip(generated, out.scores, out.logits)):
        scores, raw = scores[0].float(), raw[0].float()
        if int(torch.argmax(scores)) != tid:
            raise SystemExit(f"{clip['file']}: step {k} chose {tid}, not the argmax of the scores")
        log.add(k, raw, scores)
        steps.append(top2(scores))
        raw_steps.append(top2(raw))
        logprobs.append(float(torch.log_softmax(scores, dim=-1)[tid]))
    ns_name, ns_id = no_speech_token(tok)
    eot = token_id(tok, "<|endoftext|>")
    return {
        "file": clip["file"], "sha256": sha256(clip["file"]), "samples": int(audio.shape[0]),
        "language": lang, "prompt_ids": prompt, "generated_ids": generated,
        "ends_with_eot": bool(generated and generated[-1] == eot),
        "text": tok.decode(generated, skip_special_tokens=True),
        "no_speech_prob": g6(torch.softmax(sot, dim=-1)[ns_id]),
        "sum_logprob": g6(sum(logprobs)), "logprob_count": len(logprobs),
        "avg_logprob": g6(sum(logprobs) / max(1, len(logprobs))),
        "token_logprobs": [g6(x) for x in logprobs],
        "min_margin": g6(min((t[1] - t[3] for t in steps), default=0.0)),
        "top2": steps, "raw_top2": raw_steps,
    }


def detect_language(model, tok, clip):
    feats = features(tok_proc[0], read_wav(clip["file"]))
    sot = token_id(tok, "<|startoftranscript|>")
    lang_ids = sorted(model.generation_config.lang_to_id.values())
    with torch.no_grad():
        hf = int(model.detect_language(feats)[0])
        logits = model(input_features=feats, decoder_input_ids=torch.tensor([[sot]]), use_cache=False).logits[0, 0]
    lang_logits = logits[lang_ids]
    probs = torch.softmax(lang_logits, dim=-1)
    v, i = torch.topk(lang_logits, 2)
    best = [lang_ids[int(j)] for j in i]
    if best[0] != hf:
        raise SystemExit(f"{clip['file']}: detect_language gave {hf}, the argmax over language logits {best[0]}")
    name = lambda t: tok.convert_ids_to_tokens(t)[2:-2]
    return {"file": clip["file"], "spoken_language": clip["language"], "detected": name(hf), "detected_id": hf,
            "top2": [[best[k], name(best[k]), g6(v[k]), g6(probs[int(i[k])])] for k in range(2)]}


LONG_FORM_OPTIONS = {"language": "en", "task": "transcribe", "num_beams": 1, "do_sample": False,
                     "temperature": 0.0, "return_timestamps": True, "condition_on_prev_tokens": True,
                     "compression_ratio_threshold": None, "logprob_threshold": None, "no_speech_threshold": None,
                     "return_segments": True, "return_dict_in_generate": True}
LONG_FORM_FEATURES = {"sampling_rate": SAMPLE_RATE, "truncation": False, "padding": "longest",
                      "return_attention_mask": True, "return_tensors": "pt"}


def step_records(scores, logits, generated):
    top, raw = [], []
    for tid, sc, lg in zip(generated, scores, logits):
        sc, lg = sc.reshape(-1).float(), lg.reshape(-1).float()
        top.append(top2(sc))
        raw.append(top2(lg))
    return top, raw


def timestamped(model, proc, clip, long):
    """HF's generate with timestamps: sequential long-form over windows for a long clip, one window otherwise."""
    tok = proc.tokenizer
    audio = read_wav(clip["file"])
    fe_options = LONG_FORM_FEATURES if long else {"sampling_rate": SAMPLE_RATE, "return_tensors": "pt"}
    inputs = proc.feature_extractor(audio, **fe_options)
    prompts = []

    def first_step(_module, _args, kwargs):
        # with the cache, later steps pass one token: a longer input is a window's prompt
        ids = kwargs["input_ids"][0].tolist()
        if len(ids) > 1:
            prompts.append(ids)

    extra = {"attention_mask": inputs.attention_mask} if long else {}
    options = dict(LONG_FORM_OPTIONS, language=clip["language"] or FALLBACK_LANGUAGE)
    hook = model.model.decoder.register_forward_pre_hook(first_step, with_kwargs=True)
    with torch.no_grad():
        out = model.generate(inputs.input_features, **extra, **options, output_scores=True,
                             output_logits=True)
    hook.remove()
    seq = out["sequences"][0].tolist()
    t0 = token_id(tok, "<|0.00|>")
    segments, windows, seen = [], [], {}
    for seg in out["segments"][0]:
        tokens = seg["tokens"].tolist()
        start, end = float(seg["start"]), float(seg["end"])
        segments.append({"start": g6(start), "end": g6(end), "tokens": tokens,
                         "text": tok.decode(tokens, skip_special_tokens=True)})
        result = seg["result"]
        key = id(result)
        if key not in seen:
            seen[key] = len(windows)
            if len(windows) >= len(prompts):
                raise SystemExit(f"{clip['file']}: more windows than decoder prompts")
            prompt = prompts[len(windows)]
            whole = result["sequences"].tolist()
            if whole[:len(prompt)] != prompt:
                raise SystemExit(f"{clip['file']}: window output does not begin with its prompt")
            generated = whole[len(prompt):]
            if len(result["scores"]) != len(generated):
                raise SystemExit(f"{clip['file']}: {len(result['scores'])} score rows, {len(generated)} tokens")
            top, raw = step_records(result["scores"], result["logits"], generated)
            # the window's first segment starts at its first timestamp token: seek = start - that offset
            seek = round((start - (tokens[0] - t0) * 0.02) / 0.01)
            windows.append({"seek_frames": seek, "prompt_ids": prompt, "generated_ids": generated,
                            "min_margin": g6(min((t[1] - t[3] for t in top), default=0.0)),
                            "top2": top, "raw_top2": raw, "segments": []})
        windows[seen[key]]["segments"].append(len(segments) - 1)
    if len(windows) != len(prompts):
        raise SystemExit(f"{clip['file']}: {len(windows)} windows but {len(prompts)} decoder prompts")
    entry = {
        "file": clip["file"], "sha256": sha256(clip["file"]), "samples": int(audio.shape[0]),
        "feature_frames": int(inputs.input_features.shape[-1]),
        "feature_extractor_options": {k: v for k, v in fe_options.items()},
        "generate_options": dict(options, output_scores=True, output_logits=True,
                                 **({"attention_mask": "from the feature extractor"} if long else {})),
    }
    if long:
        entry["notes"] = (
            "Log-mel over the whole clip at once (one max for the -8 floor), then 3000-frame windows from "
            "seek_frames; the last window is padded with 0.0 in the log-mel domain (F.pad), not with the "
            "log-mel of silence. Window prompts: the first is <|startoftranscript|><|en|><|transcribe|>; "
            "later ones are <|startofprev|> + the previous windows' tokens + that prompt.")
    entry.update({
        "sequences": seq,
        "text": tok.decode(seq, skip_special_tokens=True),
        "text_with_timestamps": tok.decode(seq, decode_with_timestamps=True),
        "windows": windows, "segments": segments,
    })
    return entry


tok_proc = [None]


def make_reference(name):
    proc, model = load_model(name)
    tok_proc[0] = proc
    tok = proc.tokenizer
    clips = load_clips()
    log = ProcessorLog()
    results, languages, long_results, timestamp_results = [], [], [], []
    for clip in clips:
        if clip["seconds"] > WINDOW_S:
            long_results.append(timestamped(model, proc, clip, long=True))
            continue
        lang = clip["language"] or FALLBACK_LANGUAGE
        results.append(short_form(model, tok, clip, lang, log))
        print(f"  {clip['file']}: {results[-1]['text']!r}")
    for clip in clips:
        if clip["file"] in TIMESTAMP_CLIPS:
            timestamp_results.append(timestamped(model, proc, clip, long=False))
        if clip["file"] in LANGUAGE_DETECTION_CLIPS:
            languages.append(detect_language(model, tok, clip))
    if log.other_changes:
        raise SystemExit(f"the logits processors changed {log.other_changes} finite scores")
    gc = model.generation_config
    ns_name, ns_id = no_speech_token(tok)
    short = os.path.basename(name)
    write_json(f"reference_{short}.json", {
        "made_by": "make_reference.py reference",
        "versions": versions(),
        "model": name,
        "generate_options": {"language": "per clip (clips.json; 'en' for clips without speech)",
                             "task": "transcribe", "num_beams": 1, "do_sample": False, "temperature": 0.0,
                             "return_timestamps": False, "return_dict_in_generate": True, "output_scores": True,
                             "output_logits": True, "max_length": gc.max_length},
        "features": "WhisperFeatureExtractor defaults (padded to 30 s) on int16 samples / 32768.0",
        "suppressed_at_first_step": sorted(log.first or []),
        "suppressed_after_first_step": sorted(log.later or []),
        "no_speech_token": {"name": ns_name, "id": ns_id},
        "notes": "prompt_ids: the forced decoder prefix. generated_ids: every token after it, up to and "
                 "including <|endoftext|> when ends_with_eot (otherwise generation stopped at max_length). "
                 "text: decode(generated_ids, skip_special_tokens=True). top2[k] = [id, score, id, score] of "
                 "the processed scores greedy chose from at step k (the suppressed ids set to -inf, nothing else "
                 "changed); raw_top2[k] the same from the raw logits. token_logprobs[k] = log_softmax(processed "
                 "scores)[generated_ids[k]], <|endoftext|> included; sum_logprob is their sum, logprob_count "
                 "their number. min_margin: the smallest gap between the two best processed scores over the steps (a "
                 "small one means a close call that a tiny numeric difference can flip). no_speech_prob = softmax over all raw logits at the <|startoftranscript|> "
                 "position, at no_speech_token. language_detection: raw logits at that position over the "
                 "language tokens only (as detect_language), top2 = [id, code, logit, softmax over languages]. "
                 "timestamps (a few short clips, features padded to 30 s) and long_form (the clip over 30 s, "
                 "features of the whole clip) come from generate with return_timestamps=True and the "
                 "options in their generate_options: sequences = HF's returned tokens (all windows, timestamps "
                 "kept); windows[w] = {seek_frames (10 ms log-mel frames), prompt_ids (decoder input at that "
                 "window's first step), generated_ids (after the prompt, up to <|endoftext|> or the last "
                 "timestamp), top2 and raw_top2 per step as above, min_margin, segments (indices)}; "
                 "segments[s] = {start, end (seconds, absolute), tokens, text}. "
                 "Floats rounded to 6 significant digits.",
        "clips": results,
        "language_detection": languages,
        "timestamps": timestamp_results,
        "long_form": long_results,
    }, inline_keys=("clips", "language_detection", "timestamps", "long_form"))
    print(f"wrote reference_{short}.json")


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
