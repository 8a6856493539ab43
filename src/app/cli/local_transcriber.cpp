/*
 * Runs the command line's files through an engine held in this process. The folder is checked for
 * missing files before the engine loads it, and both failures come back as a null pointer with
 * `error` set, so an object that exists has its engine. Failures during a transcription are not
 * caught here and reach the caller.
 */
#include "app/cli/local_transcriber.h"

#include "local_models/local_models.h"

namespace tovira::cli {

std::unique_ptr<LocalTranscriber> LocalTranscriber::load(const std::string& local_model,
                                                         const std::filesystem::path& models_dir,
                                                         std::string& error) {
  const local_models::ModelFolder folder = local_models::locate(local_model, models_dir);
  if (const auto missing = local_models::missing_files(folder.path); !missing.empty()) {
    error = local_models::not_ready_message(folder, missing);
    return nullptr;
  }
  whisper::LoadResult loaded = whisper::WhisperEngine::load(folder.path);
  if (!loaded.engine) {
    error = loaded.error;
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<LocalTranscriber>(new LocalTranscriber(std::move(loaded.engine)));
}

std::string LocalTranscriber::transcribe(std::span<const float> samples,
                                         const std::string& language) {
  whisper::TranscribeRequest request;
  request.samples = samples;
  request.language = language == "auto" ? "" : language;
  return engine_->transcribe(request).text;
}

}  // namespace tovira::cli
