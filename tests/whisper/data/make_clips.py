#!/usr/bin/env python3
"""Synthesises the test clips in clips/ and writes clips.json.

Run once, from any folder:  python3 tests/whisper/data/make_clips.py
Needs espeak-ng (1.51), flite (2.2) and sox (14.4.2) from Debian. Only the standard library.

The committed WAVs are the reference: make_reference.py reads them, not this script's output on
another machine (another espeak-ng build speaks slightly differently). Rerunning this script
therefore means rerunning make_reference.py too.

Every clip is 16 kHz, mono, 16-bit signed PCM, peak-normalised to -3 dBFS (speech only).
"""

import json
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLIPS = os.path.join(HERE, "clips")
TIMEOUT_S = 60

LONG_PASSAGE = (
    "The river begins as a thin stream high in the mountains, where snow melts slowly in the spring. "
    "As it moves down the valley, small creeks join it from both sides, and by the time it reaches "
    "the first village it is wide enough for a wooden bridge. Farmers use its water for their fields, "
    "and children swim in the calm pools near the mill. Further south the river grows deep and slow. "
    "Boats carry grain and timber to the market town, where merchants have traded for hundreds of "
    "years. In the evening the light turns gold on the water, and the old stone houses along the bank "
    "glow warmly. At last the river reaches the sea, spreading into a broad delta full of birds, reeds "
    "and quiet channels that change their shape with every storm."
)

# name, synthesiser, voice, speed (espeak words per minute, None = default), language, text
SPEECH = [
    ("en_us_fox", "espeak-ng", "en-us", None, "en", "The quick brown fox jumps over the lazy dog."),
    ("en_gb_weather", "espeak-ng", "en-gb", None, "en",
     "It will be cloudy this morning, with rain spreading from the west in the afternoon."),
    ("en_us_f3_meeting", "espeak-ng", "en-us+f3", None, "en",
     "Please move the meeting to next Tuesday and send the notes to everyone on the team."),
    ("en_us_m3_kitchen", "espeak-ng", "en-us+m3", None, "en",
     "She left the keys on the kitchen table before going out for a walk."),
    ("en_us_slow_library", "espeak-ng", "en-us", 120, "en",
     "The library closes early on Sundays, so return your books before noon."),
    ("en_us_fast_train", "espeak-ng", "en-us", 230, "en",
     "The last train leaves the central station at midnight, so do not be late."),
    ("en_gb_f2_garden", "espeak-ng", "en-gb+f2", None, "en",
     "My grandmother grows tomatoes, beans and roses in her small garden."),
    ("en_scotland_hills", "espeak-ng", "en-gb-scotland", None, "en",
     "We walked across the hills all day and saw nobody at all."),
    ("en_rp_question", "espeak-ng", "en-gb-x-rp", None, "en", "Could you tell me where the nearest post office is?"),
    ("en_us_f5_dictation", "espeak-ng", "en-us+f5", 160, "en",
     "Dear Maria, thank you for your letter. I will call you tomorrow afternoon."),
    ("flite_slt_doctor", "flite", "slt", None, "en",
     "The doctor said I should drink more water and sleep at least eight hours."),
    ("flite_awb_music", "flite", "awb", None, "en",
     "He plays the piano every evening after dinner."),
    ("flite_rms_computer", "flite", "rms", None, "en",
     "Turn off the computer and unplug it before you open the case."),
    ("flite_kal16_shopping", "flite", "kal16", None, "en",
     "We need milk, bread, eggs and a bag of apples from the shop."),
    ("en_us_thanks", "espeak-ng", "en-us", None, "en", "Thanks, see you tomorrow."),
    ("en_us_word", "espeak-ng", "en-us", None, "en", "Hello."),
    ("en_us_numbers", "espeak-ng", "en-us", None, "en",
     "Call me at 555 0142. The total was 37 dollars and 50 cents, and there were 1200 people."),
    ("en_us_dates", "espeak-ng", "en-us", None, "en",
     "The invoice is due on March 15th, 2026, and the next one on the 1st of April."),
    ("flite_slt_dates", "flite", "slt", None, "en",
     "The meeting is on Friday, the 3rd of January, at 9:30 in the morning."),
    ("en_us_jargon", "espeak-ng", "en-us", None, "en",
     "Tovira sends the audio through PulseAudio, while the Kubernetes cluster runs OpenBLAS and SQLite."),
    ("en_gb_names", "espeak-ng", "en-gb", None, "en",
     "Alice, Bob and Priya flew from Toronto to Zurich with Lufthansa on Monday."),
    ("de_morning", "espeak-ng", "de", None, "de",
     "Guten Morgen, wie geht es Ihnen heute? Das Wetter ist wirklich schön."),
    ("fr_restaurant", "espeak-ng", "fr", None, "fr",
     "Bonjour, je voudrais réserver une table pour deux personnes ce soir."),
    ("es_train", "espeak-ng", "es", None, "es", "El tren sale de la estación a las ocho de la mañana."),
    ("en_us_long_river", "espeak-ng", "en-us", 156, "en", LONG_PASSAGE),
]

# name, sox synth arguments (after the duration), duration in seconds
NOISE = [
    ("noise_white", ["whitenoise", "vol", "0.05"], 4),
    ("noise_pink", ["pinknoise", "vol", "0.08"], 4),
]


def run(argv):
    subprocess.run(argv, check=True, timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)


def to_16k(src, dst, normalise=True):
    argv = ["sox", "-R", "-V1", src, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", dst]
    if normalise:
        argv += ["norm", "-3"]
    run(argv)


def synthesise(name, synth, voice, speed, text, tmp):
    raw = os.path.join(tmp, name + ".raw.wav")
    if synth == "espeak-ng":
        argv = ["espeak-ng", "-v", voice, "-w", raw]
        if speed is not None:
            argv += ["-s", str(speed)]
        run(argv + ["--", text])
    else:
        run(["flite", "-voice", voice, "-t", text, "-o", raw])
    to_16k(raw, os.path.join(CLIPS, name + ".wav"))


def duration_s(path):
    out = subprocess.run(["soxi", "-D", path], check=True, timeout=TIMEOUT_S, capture_output=True, text=True)
    return round(float(out.stdout), 3)


def main():
    os.makedirs(CLIPS, exist_ok=True)
    entries = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, synth, voice, speed, lang, text in SPEECH:
            synthesise(name, synth, voice, speed, text, tmp)
            v = voice if speed is None else f"{voice} -s {speed}"
            entries.append({"file": f"clips/{name}.wav", "text": text, "language": lang,
                            "voice": f"{synth} {v}"})
        silence = os.path.join(CLIPS, "silence_3s.wav")
        run(["sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", silence,
             "trim", "0", "3"])
        entries.append({"file": "clips/silence_3s.wav", "text": "", "language": None,
                        "voice": "sox: 3 s of zeros"})
        for name, synth_args, seconds in NOISE:
            path = os.path.join(CLIPS, name + ".wav")
            run(["sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", path,
                 "synth", str(seconds)] + synth_args)
            entries.append({"file": f"clips/{name}.wav", "text": "", "language": None,
                            "voice": "sox synth " + " ".join([str(seconds)] + synth_args)})
    for e in entries:
        e["seconds"] = duration_s(os.path.join(HERE, e["file"]))
    with open(os.path.join(HERE, "clips.json"), "w", encoding="utf-8") as f:
        json.dump({"sample_rate": 16000, "format": "mono 16-bit signed PCM WAV", "clips": entries}, f,
                  ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
