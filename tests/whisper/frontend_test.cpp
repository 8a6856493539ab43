/*
 * Checks the log-mel front end step by step: its filter bank against the one stored with a
 * checkpoint, the whole chain against a slow double-precision version, a pure tone, very short
 * inputs, and a recorded clip against stored reference values. The index arithmetic rests on two
 * layouts: features are [mel][frame], while the computed filter bank is [frequency bin][mel]. Only
 * the filter bank test needs the model directory, and it is skipped without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "test_files.h"
#include "wav_reader.h"
#include "whisper/checkpoint/model_config.h"
#include "whisper/frontend/log_mel.h"

namespace tovira::whisper {
namespace {

using testing::test_model_dir;

std::filesystem::path data_dir() {
  return std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/whisper/data";
}

// A file that cannot be opened gives an empty vector and no error, so callers have to check the
// size or the parsed result.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 201 rows are the one-sided spectrum of a 400-point transform, 400 / 2 + 1 bins.
TEST(SlaneyMelFilters, MatchTheCheckpointsBank) {
  const auto dir = test_model_dir();
  if (!dir) GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
  const auto stored = read_preprocessor_config(*dir / "preprocessor_config.json").mel_filters;
  const auto computed = slaney_mel_filters(80);
  ASSERT_EQ(stored.size(), 201U);
  ASSERT_EQ(computed.size(), 201U * 80);
  double worst = 0;
  for (std::size_t bin = 0; bin < 201; ++bin) {
    for (std::size_t mel = 0; mel < 80; ++mel) {
      // The stored bank is nested and the computed one flat with a row per frequency bin: mel 3 of
      // bin 11 is at 11 * 80 + 3 = 883.
      worst = std::max(worst, std::abs(double(computed[bin * 80 + mel]) - stored[bin][mel]));
    }
  }
  EXPECT_LT(worst, 1e-6);
}

// The whole chain written out plainly in double precision: reflect padding, periodic Hann
// window, DFT by its sum, power, mel bank, log10 with its floors, scaling.
std::vector<double> plain_log_mel(const std::vector<float>& x, int n_mels) {
  const auto filters = slaney_mel_filters(n_mels);
  const int n = static_cast<int>(x.size());
  const int frames = n / HOP_LENGTH;
  // Mirrors about the edge sample without repeating it: index -1 reads x[1] and index n reads x[n
  // - 2]. It mirrors only once, so the input has to be longer than N_FFT / 2 samples.
  const auto at = [&](int i) { return double(x[i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i)]); };
  std::vector<double> mel(static_cast<std::size_t>(n_mels) * frames);
  for (int f = 0; f < frames; ++f) {
    std::vector<double> power(201);
    for (int k = 0; k < 201; ++k) {
      double re = 0;
      double im = 0;
      for (int t = 0; t < N_FFT; ++t) {
        // Dividing by N_FFT and not by N_FFT - 1 is what makes the window periodic.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / N_FFT);
        // Frame f is centred on sample f * HOP_LENGTH. Frame 0 therefore spans samples -200 to
        // 199, and the first half of it is mirrored.
        const double v = w * at(f * HOP_LENGTH - N_FFT / 2 + t);
        re += v * std::cos(2 * std::numbers::pi * k * t / N_FFT);
        im -= v * std::sin(2 * std::numbers::pi * k * t / N_FFT);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < n_mels; ++m) {
      double energy = 0;
      for (int k = 0; k < 201; ++k)
        energy += filters[k * n_mels + m] * power[k];
      // The absolute floor keeps the logarithm of silence finite, at -10.
      mel[static_cast<std::size_t>(m) * frames + f] = std::log10(std::max(energy, 1e-10));
    }
  }
  // The second floor hangs on the peak of the whole output, so one loud frame changes the quiet
  // ones. With a peak of 2, values below -6 are raised to -6, and scaling maps the range to -0.5
  // up to 1.5.
  const double peak = *std::max_element(mel.begin(), mel.end());
  for (double& v : mel)
    v = (std::max(v, peak - 8) + 4) / 4;
  return mel;
}

TEST(LogMelFrontEnd, AgreesWithThePlainComputation) {
  // Noise whose loudness changes over the frames, so that frames, bins and the floor all differ.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0F, 0.2F);
  // The amplitude drops a thousandfold after sample 800, which is six decades of power.
  std::vector<float> x(1650);  // 10 frames; the last 50 samples only pad
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = noise(random) * (i < 800 ? 1.0F : 1e-3F);
  for (const int n_mels : {80, 128}) {
    const LogMelFrontEnd front_end(n_mels);
    const auto got = front_end.compute(x);
    const auto expected = plain_log_mel(x, n_mels);
    ASSERT_EQ(got.size(), expected.size());
    // Checked against the plain count as well, since both sides could share a wrong number of
    // frames.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n_mels) * 10);
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::abs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-4) << n_mels << " mel bins";
  }
}

TEST(LogMelFrontEnd, ToneLandsInItsBinAfterSilence) {
  // Half a second of silence, then half a second of 440 Hz (frequency bin 11 of 40 Hz each).
  std::vector<float> x(16000, 0.0F);
  // Sample 8000 is the centre of frame 50, so windows near that frame mix silence and tone.
  for (std::size_t i = 8000; i < x.size(); ++i) {
    x[i] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000));
  }
  const LogMelFrontEnd front_end(80);
  const auto mel = front_end.compute(x);
  const int frames = 100;
  ASSERT_EQ(mel.size(), 80U * frames);
  // The expected mel bin is read from the bank itself: 440 Hz falls exactly on frequency bin 11,
  // and the mel filter with the largest weight there should win.
  const auto& filters = front_end.filters();
  const auto row_440_hz = filters.begin() + std::ptrdiff_t{11} * 80;  // bin 11: 440 Hz
  const auto tone_bin = std::distance(row_440_hz, std::max_element(row_440_hz, row_440_hz + 80));
  const float loudest = *std::max_element(mel.begin(), mel.end());
  // These windows lie wholly inside the tone: frame 60 is centred on sample 9600 and starts at
  // 9400. Likewise frame 45 below ends before sample 7400, still in silence.
  for (const int frame : {60, 75, 90}) {
    int best = 0;
    for (int m = 1; m < 80; ++m) {
      if (mel[m * frames + frame] > mel[best * frames + frame]) best = m;
    }
    EXPECT_EQ(best, tone_bin) << "frame " << frame;
  }
  // Silence sits at the floor, 8 decades (2 after scaling) below the loudest value.
  for (const int frame : {0, 20, 45}) {
    for (const int m : {0, static_cast<int>(tone_bin), 79}) {
      EXPECT_FLOAT_EQ(mel[m * frames + frame], loudest - 2.0F) << "frame " << frame << " bin " << m;
    }
  }
}

TEST(LogMelFrontEnd, ShortInputs) {
  const LogMelFrontEnd front_end(80);
  EXPECT_TRUE(front_end.compute({}).empty());
  // 159 samples are one short of a hop and give no frame; 160 give exactly one.
  EXPECT_TRUE(front_end.compute(std::vector<float>(159, 0.1F)).empty());
  // Shorter than the padding: mirrored as often as needed, still finite.
  const auto one_frame = front_end.compute(std::vector<float>(160, 0.25F));
  ASSERT_EQ(one_frame.size(), 80U);
  EXPECT_TRUE(
      std::all_of(one_frame.begin(), one_frame.end(), [](float v) { return std::isfinite(v); }));
}

TEST(LogMelFrontEnd, MatchesTheReferenceExtractor) {
  std::ifstream meta_file(data_dir() / "log_mel_reference.json");
  const auto meta = nlohmann::json::parse(meta_file);
  const auto wav =
      tovira::testing::parse_wav(file_bytes(data_dir() / meta["clip"].get<std::string>()));
  ASSERT_TRUE(wav.canonical);
  ASSERT_EQ(wav.sample_rate, 16000U);
  ASSERT_EQ(wav.samples.size(), meta["samples"].get<std::size_t>());
  ASSERT_EQ(meta["n_mels"], 80);
  const int frames = meta["frames"].get<int>();
  std::vector<float> x(N_SAMPLES_PER_CHUNK, 0.0F);  // padded with zeros to 30 s, as the reference
  for (std::size_t i = 0; i < wav.samples.size(); ++i)
    x[i] = static_cast<float>(wav.samples[i]) / 32768.0F;

  const auto reference_bytes = file_bytes(data_dir() / "log_mel_reference.f32");
  std::vector<float> reference(static_cast<std::size_t>(80) * frames);
  // Has to hold before the copy, which would otherwise read past the end of a short file. The
  // floats are taken as raw bytes in the machine's own order.
  ASSERT_EQ(reference_bytes.size(), reference.size() * sizeof(float));
  std::memcpy(reference.data(), reference_bytes.data(), reference_bytes.size());

  // The padding belongs to the input, not to the output: it makes the windows at the clip's end
  // see zeros instead of mirrored samples.
  const auto mel = LogMelFrontEnd(80).compute(x);
  ASSERT_EQ(mel.size(), 80U * N_FRAMES_PER_CHUNK);
  double worst = 0;
  for (int m = 0; m < 80; ++m) {
    for (int f = 0; f < frames; ++f) {
      // The row strides differ: the front end's rows hold the full window, the reference's only
      // its first `frames` frames.
      worst = std::max(
          worst, std::abs(double(mel[m * N_FRAMES_PER_CHUNK + f]) - reference[m * frames + f]));
    }
  }
  EXPECT_LT(worst, 1e-4);
  // The whole window's floor and the last frame, from the reference's summary.
  EXPECT_NEAR(*std::min_element(mel.begin(), mel.end()), meta["full_window_min"].get<double>(),
              1e-5);
  EXPECT_NEAR(*std::max_element(mel.begin(), mel.end()), meta["full_window_max"].get<double>(),
              1e-4);
  // The last element of row 0, which is mel bin 0 at the final frame.
  EXPECT_NEAR(mel[N_FRAMES_PER_CHUNK - 1], meta["value_at_bin0_frame2999"].get<double>(), 1e-5);
  std::cout << "largest difference from the reference: " << worst << "\n";
}

}  // namespace
}  // namespace tovira::whisper
