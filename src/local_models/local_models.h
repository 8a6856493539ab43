#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/download.h"

// The speech models the built-in engine reads: which checkpoints there are, where a setting's
// model lives on disk, whether it is complete, and fetching it from the model hub.
namespace tovira::local_models {

inline constexpr const char* DEFAULT_LOCAL_MODEL = "openai/whisper-base";
inline constexpr const char* HUB_URL = "https://huggingface.co";

struct Checkpoint {
  const char* id;                // hub id, "openai/whisper-base"
  const char* label;             // for the user, "Base"
  std::uint64_t download_bytes;  // model.safetensors, roughly
  bool multilingual;
};

// The published Whisper checkpoints the engine takes, smallest first.
const std::vector<Checkpoint>& whisper_checkpoints();

// The files a checkpoint folder must hold, and those it may.
const std::vector<std::string>& required_files();
const std::vector<std::string>& optional_files();

// A hub id as the hub writes it: "owner/name", each part of letters, digits, '.', '_' and '-',
// neither part "." or "..". Anything else is a folder, never a path under the cache.
bool is_hub_id(const std::string& setting);

// Where LOCAL_MODEL's model is: a hub id's folder under `models_dir`, or the folder named.
struct ModelFolder {
  std::filesystem::path path;
  std::optional<std::string> hub_id;
};
ModelFolder locate(const std::string& setting, const std::filesystem::path& models_dir);

// The required files missing from `folder` (or empty ones), in the order of required_files().
std::vector<std::string> missing_files(const std::filesystem::path& folder);

// What the user is told when the model cannot be used yet, e.g. "The model openai/whisper-base is
// not downloaded yet (missing: model.safetensors). Download the model in Settings or with
// tovira --download-model openai/whisper-base."
std::string not_ready_message(const ModelFolder& folder, const std::vector<std::string>& missing);

// The model hub's address: HF_ENDPOINT where it is set, as the hub's own clients honour it.
std::string hub_url();

struct DownloadOptions {
  std::string hub_url = local_models::hub_url();
  // Bytes of the file under way and its name; on the downloading thread.
  std::function<void(const std::string& file, const net::DownloadProgress&)> on_progress;
  const std::atomic<bool>* cancel = nullptr;
};

struct DownloadResult {
  std::optional<std::filesystem::path> folder;  // the complete folder
  std::string failure;                          // "model.safetensors: HTTP 404", "cancelled", ...
};

// Fetches the hub id's files that are missing into its folder under `models_dir`; files already
// complete are kept, one interrupted is continued. The free space is checked first; each file
// takes its name only once whole and, where the hub names its SHA-256, once that matches.
DownloadResult download(const std::string& hub_id, const std::filesystem::path& models_dir,
                        const DownloadOptions& options = {});

}  // namespace tovira::local_models
