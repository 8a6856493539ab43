#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/cli/file_commands.h"
#include "whisper/whisper.h"

namespace tovira::cli {

// Files through the built-in engine; the model is loaded once for all of them.
class LocalTranscriber : public FileTranscriber {
 public:
  // LOCAL_MODEL's model (a hub id under `models_dir`, or a folder); absent with `error` saying what
  // to do when it is missing, incomplete or damaged.
  static std::unique_ptr<LocalTranscriber> load(const std::string& local_model,
                                                const std::filesystem::path& models_dir,
                                                std::string& error);
  std::string transcribe(std::span<const float> samples, const std::string& language) override;

 private:
  explicit LocalTranscriber(std::unique_ptr<whisper::WhisperEngine> engine)
      : engine_(std::move(engine)) {}
  std::unique_ptr<whisper::WhisperEngine> engine_;
};

}  // namespace tovira::cli
