"""Greedy and timestamped transcriptions of every clip (make_reference.py step reference)."""

import os

import torch

from reference_common import (FALLBACK_LANGUAGE, LANGUAGE_DETECTION_CLIPS, SAMPLE_RATE, TIMESTAMP_CLIPS, WINDOW_S,
                              features, forced_prompt, g6, greedy_generate, load_clips, load_model,
                              no_speech_token, read_wav, sha256, token_id, top2, versions, write_json)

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


def short_form(model, proc, clip, lang, log):
    tok = proc.tokenizer
    audio = read_wav(clip["file"])
    feats = features(proc, audio)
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


def detect_language(model, proc, clip):
    tok = proc.tokenizer
    feats = features(proc, read_wav(clip["file"]))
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


def make_reference(name):
    proc, model = load_model(name)
    tok = proc.tokenizer
    clips = load_clips()
    log = ProcessorLog()
    results, languages, long_results, timestamp_results = [], [], [], []
    for clip in clips:
        if clip["seconds"] > WINDOW_S:
            long_results.append(timestamped(model, proc, clip, long=True))
            continue
        lang = clip["language"] or FALLBACK_LANGUAGE
        results.append(short_form(model, proc, clip, lang, log))
        print(f"  {clip['file']}: {results[-1]['text']!r}")
    for clip in clips:
        if clip["file"] in TIMESTAMP_CLIPS:
            timestamp_results.append(timestamped(model, proc, clip, long=False))
        if clip["file"] in LANGUAGE_DETECTION_CLIPS:
            languages.append(detect_language(model, proc, clip))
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
