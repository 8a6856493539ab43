#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// The commands that run in this process, without the desktop: transcribing files and fetching a
// model. Each prints to the given streams and returns the process's exit status.
namespace tovira::cli {

// The engine a file goes through: the built-in one or the speech service.
class FileTranscriber {
 public:
  virtual ~FileTranscriber() = default;
  // 16 kHz mono samples; `language` as TRANSCRIPTION_LANGUAGE says ("auto": detected). Throws
  // std::exception with the reason on failure.
  virtual std::string transcribe(std::span<const float> samples, const std::string& language) = 0;
};

// One line per file, in order: the transcript (line breaks in it become spaces), or nothing on
// stdout and "FILE: why" on stderr. Exit status 0 when every file was transcribed, 1 otherwise.
int transcribe_files(const std::vector<std::string>& files, FileTranscriber& transcriber,
                     const std::string& language, std::FILE* out, std::FILE* err);

// Fetches a hub id's files into `models_dir`, telling progress on `err` and the folder on `out`.
int download_model(const std::string& hub_id, const std::filesystem::path& models_dir,
                   std::FILE* out, std::FILE* err);

}  // namespace tovira::cli
