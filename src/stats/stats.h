#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "stats/active_app/active_app.h"
#include "stats/statistics.h"

namespace tovira {

// stats.json in the per-user data folder (the program's own directory in a development build).
std::filesystem::path STATS_FILE();
// Redirects the statistics file (tests); an empty path restores the default.
void set_stats_file(const std::filesystem::path& path);

// The statistics record: the file's object, or a new default record when the file is missing,
// unreadable, no valid JSON or not a JSON object. Never writes the file.
nlohmann::ordered_json load_stats();

// Replaces the file with the record (atomically). On failure logs "[Stats] Error saving: {e}"
// and returns false.
bool save_stats(const nlohmann::ordered_json& record);

// Counts one dictation of `text` into the application's entry (when no name is given, the one
// `front_app` names). Empty text changes nothing.
void record_dictation(const std::string& text,
                      const std::optional<std::string>& app_name = std::nullopt,
                      const ActiveAppQuery& front_app = {});

// The "Show Stats" text.
std::string get_stats_summary();

// The statistics file as the controller's seam; dictations without an application name are
// counted for the one `front_app` names.
class StatsFile final : public Statistics {
 public:
  explicit StatsFile(ActiveAppQuery front_app);
  void record_dictation(const std::string& text,
                        const std::optional<std::string>& app_name) override;
  std::string get_stats_summary() override;

 private:
  ActiveAppQuery front_app_;
};

// Local time without zone: YYYY-MM-DDTHH:MM:SS, then ".ffffff" unless the microseconds are zero.
std::string format_local_time(double seconds_since_epoch);
// 1234567 -> "1,234,567".
std::string group_thousands(std::int64_t value);

}  // namespace tovira
