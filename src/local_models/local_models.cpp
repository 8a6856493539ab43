#include "local_models/local_models.h"

#include <algorithm>
#include <system_error>

namespace tovira::local_models {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MB = 1000ULL * 1000ULL;

bool is_hub_name(const std::string& part) {
  if (part.empty() || part == "." || part == ".." || part.size() > 96) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

const std::vector<Checkpoint>& whisper_checkpoints() {
  static const std::vector<Checkpoint> table = {
      {"openai/whisper-tiny", "Tiny", 151 * MB, true},
      {"openai/whisper-tiny.en", "Tiny (English)", 151 * MB, false},
      {"openai/whisper-base", "Base", 290 * MB, true},
      {"openai/whisper-base.en", "Base (English)", 290 * MB, false},
      {"openai/whisper-small", "Small", 967 * MB, true},
      {"openai/whisper-small.en", "Small (English)", 967 * MB, false},
  };
  return table;
}

const std::vector<std::string>& required_files() {
  static const std::vector<std::string> files = {
      "config.json", "generation_config.json", "preprocessor_config.json", "vocab.json",
      "merges.txt",  "model.safetensors"};
  return files;
}

const std::vector<std::string>& optional_files() {
  static const std::vector<std::string> files = {"added_tokens.json", "special_tokens_map.json",
                                                 "tokenizer_config.json", "normalizer.json"};
  return files;
}

bool is_hub_id(const std::string& setting) {
  const auto slash = setting.find('/');
  if (slash == std::string::npos || setting.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  return is_hub_name(setting.substr(0, slash)) && is_hub_name(setting.substr(slash + 1));
}

ModelFolder locate(const std::string& setting, const fs::path& models_dir) {
  const std::string chosen = setting.empty() ? DEFAULT_LOCAL_MODEL : setting;
  // A folder that exists wins: "models/whisper-base" beside the current directory is a folder.
  std::error_code ec;
  if (!is_hub_id(chosen) || fs::is_directory(chosen, ec)) return {fs::path(chosen), std::nullopt};
  return {models_dir / chosen, chosen};
}

std::vector<std::string> missing_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const std::string& name : required_files()) {
    std::error_code ec;
    const auto size = fs::file_size(folder / name, ec);
    if (ec || size == 0) missing.push_back(name);
  }
  return missing;
}

std::string not_ready_message(const ModelFolder& folder, const std::vector<std::string>& missing) {
  if (folder.hub_id) {
    return "The model " + *folder.hub_id + " is not downloaded yet (missing: " + joined(missing) +
           "). Download the model in Settings or with tovira --download-model " + *folder.hub_id +
           ".";
  }
  return "The model folder " + folder.path.string() +
         " is incomplete (missing: " + joined(missing) +
         "). Download the model in Settings or choose another folder.";
}

DownloadResult download(const std::string& hub_id, const fs::path& models_dir,
                        const DownloadOptions& options) {
  if (!is_hub_id(hub_id)) return {std::nullopt, "not a model hub id: " + hub_id};
  const fs::path folder = models_dir / hub_id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {std::nullopt, "cannot create " + folder.string() + ": " + ec.message()};

  auto fetch = [&](const std::string& file, bool required) -> std::optional<std::string> {
    std::error_code exists;
    if (fs::file_size(folder / file, exists) > 0 && !exists) return std::nullopt;
    net::DownloadOptions transfer;
    transfer.cancel = options.cancel;
    if (options.on_progress) {
      transfer.on_progress = [&](const net::DownloadProgress& progress) {
        options.on_progress(file, progress);
      };
    }
    const std::string url = options.hub_url + "/" + hub_id + "/resolve/main/" + file;
    const net::DownloadResult result = net::download_file(url, folder / file, transfer);
    if (result.bytes || (!required && result.failure == "HTTP 404")) return std::nullopt;
    return result.failure == "cancelled" ? result.failure : file + ": " + result.failure;
  };
  // The small files first: a wrong id fails at once, not after the weights.
  for (const std::string& file : optional_files()) {
    if (auto failure = fetch(file, false)) return {std::nullopt, *failure};
  }
  for (const std::string& file : required_files()) {
    if (auto failure = fetch(file, true)) return {std::nullopt, *failure};
  }
  return {folder, {}};
}

}  // namespace tovira::local_models
