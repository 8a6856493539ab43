"""Debug dumps of one clip through whisper-tiny, outside the repo (make_reference.py step debug)."""

import json
import os

import numpy as np
import torch

from reference_common import (DEBUG_CLIP, DEBUG_GENERATED_STEPS, features, g6, greedy_ids, load_model, read_wav,
                              versions)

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
