/*
 * Resolves a model setting to a folder on disk, tells which required files that folder lacks, and
 * fetches them from the model hub. download() works in two passes: it first probes the hub for the
 * files not yet held and adds up the space needed, then transfers them through
 * net::download_file(). The completeness check and the download share the same list of required
 * files, so both agree on what a folder must hold.
 */
#include "local_models/local_models.h"

#include <algorithm>
#include <system_error>

#include "common/environment.h"

namespace tovira::local_models {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MB = 1000ULL * 1000ULL;

// A part becomes a directory name under the models directory, so "." and ".." are turned away. The
// explicit ASCII ranges do not depend on the locale, unlike std::isalnum.
bool is_hub_name(const std::string& part) {
  if (part.empty() || part == "." || part == ".." || part.size() > 96) {
    return false;
  }
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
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

// The order matters: download() fetches in it, so the small files come before the weights in
// model.safetensors, and missing_files() reports in it.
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

// An empty setting means the default model. "openai/whisper-base" normally becomes
// models_dir/openai/whisper-base with the hub id set; "base" has no slash, so it is taken as a
// folder and gets no hub id.
ModelFolder locate(const std::string& setting, const fs::path& models_dir) {
  const std::string chosen = setting.empty() ? DEFAULT_LOCAL_MODEL : setting;
  // A folder that exists wins: "models/whisper-base" beside the current directory is a folder.
  std::error_code ec;
  if (!is_hub_id(chosen) || fs::is_directory(chosen, ec)) {
    return {fs::path(chosen), std::nullopt};
  }
  return {models_dir / chosen, chosen};
}

std::vector<std::string> missing_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const std::string& name : required_files()) {
    std::error_code ec;
    const auto size = fs::file_size(folder / name, ec);
    if (ec || size == 0) {
      missing.push_back(name);
    }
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

std::string hub_url() {
  std::string url = environment_value("HF_ENDPOINT");
  // url_of() in download() adds its own slash, so trailing ones go. A value made of slashes only
  // ends up empty and falls back to HUB_URL.
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  return url.empty() ? HUB_URL : url;
}

DownloadResult download(const std::string& hub_id, const fs::path& models_dir,
                        const DownloadOptions& options) {
  if (!is_hub_id(hub_id)) {
    return {std::nullopt, "not a model hub id: " + hub_id};
  }
  const fs::path folder = models_dir / hub_id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return {std::nullopt, "cannot create " + folder.string() + ": " + ec.message()};
  }

  struct Wanted {
    std::string file;
    bool required;
    net::RemoteFile remote;
  };
  auto url_of = [&](const std::string& file) {
    return options.hub_url + "/" + hub_id + "/resolve/main/" + file;
  };
  // What is missing, and how large: a wrong id fails here, before any weights move.
  std::vector<Wanted> wanted;
  std::uint64_t needed = 0;
  // Optional files come first, so the weights, last in required_files(), are fetched last of all.
  // The lists are static objects, so comparing addresses tells which one this is.
  for (const auto* list : {&optional_files(), &required_files()}) {
    const bool required = list == &required_files();
    for (const std::string& file : *list) {
      std::error_code exists;
      if (fs::file_size(folder / file, exists) > 0 && !exists) {
        continue;
      }
      if (options.cancel != nullptr && options.cancel->load()) {
        return {std::nullopt, "cancelled"};
      }
      const auto remote = net::probe_file(url_of(file));
      if (!remote && !required) {
        continue;  // the hub has no such file for this model
      }
      // A required file whose probe failed stays in the list with no size or hash; download_file()
      // then gives the reason to report.
      wanted.push_back({file, required, remote.value_or(net::RemoteFile{})});
      std::error_code part;
      const std::uint64_t held = fs::file_size(folder / (file + ".part"), part);
      // Only what is still to come counts: of 290 MB with 90 MB in the .part file, 200 MB. The
      // min() keeps the subtraction from wrapping when the partial file is larger than the remote
      // one, and an unknown size adds nothing.
      needed +=
          remote && remote->size ? *remote->size - std::min(*remote->size, part ? 0 : held) : 0;
    }
  }
  const auto space = fs::space(folder, ec);
  constexpr std::uint64_t MARGIN = 16ULL << 20U;
  if (!ec && space.available < needed + MARGIN) {
    return {std::nullopt, "not enough free space in " + folder.string() + ": " +
                              std::to_string((needed + MARGIN) >> 20U) + " MB needed, " +
                              std::to_string(space.available >> 20U) + " MB free"};
  }
  for (const Wanted& item : wanted) {
    net::DownloadOptions transfer;
    transfer.cancel = options.cancel;
    transfer.expected_sha256 = item.remote.sha256;
    transfer.expected_size = item.remote.size;
    if (options.on_progress) {
      transfer.on_progress = [&](const net::DownloadProgress& progress) {
        options.on_progress(item.file, progress);
      };
    }
    const net::DownloadResult result =
        net::download_file(url_of(item.file), folder / item.file, transfer);
    // The texts "HTTP 404" and "cancelled" are the ones net::download_file() writes, so they must
    // change together. Files finished before a failure stay, and the next call skips them.
    if (result.bytes || (!item.required && result.failure == "HTTP 404")) {
      continue;
    }
    return {std::nullopt,
            result.failure == "cancelled" ? result.failure : item.file + ": " + result.failure};
  }
  return {folder, {}};
}

}  // namespace tovira::local_models
