/*
 * Turns audio files into transcript lines and fetches model folders for the command line. Each
 * file is read whole, decoded, resampled to Config::SAMPLE_RATE and handed to the caller's
 * FileTranscriber; a failure at one of these steps is told for that file and the loop goes on to
 * the next. Results go to `out`, progress and failures to `err`, so a script can read the results
 * alone.
 */
#include "app/cli/file_commands.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>

#include "audio/wav_decode.h"
#include "config/config.h"
#include "local_models/local_models.h"

namespace tovira::cli {

namespace {

// An empty file is no failure here: it gives an empty vector, which the decoder then judges.
std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

// Replaces character by character, so "a\r\nb" becomes "a", two spaces, "b".
std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

int transcribe_files(const std::vector<std::string>& files, FileTranscriber& transcriber,
                     const std::string& language, std::FILE* out, std::FILE* err) {
  int status = 0;
  for (const std::string& file : files) {
    // Nothing sets the status back to 0, so one failed file decides the exit status whatever
    // follows it.
    auto fail = [&](const std::string& why) {
      std::fprintf(err, "%s: %s\n", file.c_str(), why.c_str());
      status = 1;
    };
    const auto bytes = read_bytes(file);
    if (!bytes) {
      fail("cannot be read");
      continue;
    }
    const WavDecodeResult decoded = decode_wav(*bytes);
    if (!decoded.wav) {
      fail(decoded.error);
      continue;
    }
    const std::vector<float> samples =
        resample(decoded.wav->samples, decoded.wav->sample_rate, Config::SAMPLE_RATE);
    try {
      const std::string text = transcriber.transcribe(samples, language);
      std::fprintf(out, "%s\n", one_line(text).c_str());
      // Flushed per file, so a reader on a pipe gets each transcript before the next file's work
      // begins.
      std::fflush(out);
    } catch (const std::exception& failure) {
      fail(failure.what());
    }
  }
  return status;
}

int download_model(const std::string& hub_id, const std::filesystem::path& models_dir,
                   std::FILE* out, std::FILE* err) {
  if (!local_models::is_hub_id(hub_id)) {
    std::fprintf(err, "tovira: --download-model: '%s' is not a model id such as %s\n",
                 hub_id.c_str(), local_models::DEFAULT_LOCAL_MODEL);
    // 2 tells a wrong argument from a download that failed, which returns 1.
    return 2;
  }
  local_models::DownloadOptions options;
  int shown_percent = -1;
  std::string shown_file;
  options.on_progress = [&](const std::string& file, const net::DownloadProgress& progress) {
    // An unknown total is skipped too; the lower bound of 1 MiB also keeps the division below away
    // from zero.
    if (!progress.total || *progress.total < (1U << 20)) {
      return;  // small files: not worth a line
    }
    const int percent = static_cast<int>(progress.received * 100 / *progress.total);
    // One line per tenth of a file: after 40 %, 47 % is dropped and 50 % is printed. The name is
    // compared as well because -1 / 10 is 0, which alone would hide a first line below 10 %.
    if (file == shown_file && percent / 10 == shown_percent / 10) {
      return;
    }
    shown_file = file;
    shown_percent = percent;
    std::fprintf(err, "%s: %s %d %% of %.0f MB\n", hub_id.c_str(), file.c_str(), percent,
                 static_cast<double>(*progress.total) / 1e6);
  };
  const local_models::DownloadResult result = local_models::download(hub_id, models_dir, options);
  if (!result.folder) {
    std::fprintf(err, "tovira: --download-model %s: %s\n", hub_id.c_str(), result.failure.c_str());
    return 1;
  }
  std::fprintf(out, "%s\n", result.folder->c_str());
  return 0;
}

}  // namespace tovira::cli
