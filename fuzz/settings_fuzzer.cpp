// The settings file may be damaged or hand-edited: loading any content must leave a usable
// configuration (every setting valid UTF-8, a known active profile, both models named) and never
// crash, and what is saved afterwards must be JSON that loads back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>

#include "common/text.h"
#include "config/config.h"

namespace {

const std::filesystem::path& settings_file() {
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::temp_directory_path() / "tovira-fuzz-settings";
    std::filesystem::create_directories(dir);
    return dir / "settings.json";
  }();
  return path;
}

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

void require_utf8(const std::string& value) {
  require(tovira::text::is_valid_utf8(value));
}

struct Loaded {
  std::string active;
  tovira::Profile personal;
  tovira::Profile work;
  tovira::ServiceSettings service;
};

void start_up() {
  tovira::config.load_from_environment({{"TOVIRA_ENABLE_GATEWAY_MENU", "1"}}, false);
  tovira::config.set_settings_path(settings_file());
}

Loaded load() {
  using tovira::config;
  config.load_user_settings();
  return {config.ACTIVE_PROFILE(), config.get_profile(tovira::Config::PERSONAL),
          config.get_profile(tovira::Config::WORK), config.service_settings()};
}

// Keys are never written to the settings file, so a reload cannot bring them back.
bool same_without_keys(const Loaded& a, const Loaded& b) {
  auto fields = [](const tovira::Profile& p) {
    return std::tie(p.base_url, p.transcription_model, p.refine_model);
  };
  return a.active == b.active && fields(a.personal) == fields(b.personal) &&
         fields(a.work) == fields(b.work) && a.service.base_url == b.service.base_url &&
         a.service.transcription_model == b.service.transcription_model &&
         a.service.refine_model == b.service.refine_model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  start_up();
  {
    std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const Loaded loaded = load();
  require(loaded.active == tovira::Config::PERSONAL || loaded.active == tovira::Config::WORK);
  for (const tovira::Profile* p : {&loaded.personal, &loaded.work}) {
    for (const std::string* value :
         {&p->api_key, &p->base_url, &p->transcription_model, &p->refine_model}) {
      require_utf8(*value);
    }
  }
  const tovira::ServiceSettings& service = loaded.service;
  for (const std::string* value :
       {&service.api_key, &service.base_url, &service.transcription_model, &service.refine_model}) {
    require_utf8(*value);
  }
  require(!service.transcription_model.empty() && !service.refine_model.empty());

  tovira::config.save_user_settings();
  std::string saved;
  {
    std::ifstream in(settings_file(), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    saved = buffer.str();
  }
  require_utf8(saved);
  require(nlohmann::json::accept(saved));
  start_up();
  require(same_without_keys(load(), loaded));
  return 0;
}
