/*
 * Keeps dictation counts in a JSON file, in total and by application, and renders them as a text
 * summary. A recording loads the record, raises its counters and writes the whole back, all under
 * record_mutex. path_mutex is separate and held just while the path is read or set, so loading and
 * saving can look it up while a recording holds the other lock. A damaged file or a mistyped
 * counter reads as zero instead of failing. StatsFile forwards to the free functions and adds the
 * query for the front application.
 */
#include "stats/stats.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "stats/active_app/active_app.h"

namespace tovira {
namespace {

using Json = nlohmann::ordered_json;

std::mutex path_mutex;
std::filesystem::path path_override;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Serialises read-modify-write cycles within this process, so two overlapping recordings cannot
// lose one another's update.
std::mutex record_mutex;

// The start time is that of this call, so it lasts only once a recording has saved the record; a
// summary of a missing file writes nothing.
Json default_record() {
  Json record = Json::object();
  record["total_words"] = 0;
  record["total_dictations"] = 0;
  record["apps"] = Json::object();
  record["started"] = format_local_time(now_seconds());
  return record;
}

// A counter's value; a missing member or one of another JSON type counts as zero.
std::int64_t counter(const Json& object, const char* name) {
  if (!object.is_object()) {
    return 0;
  }
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) {
    return 0;
  }
  return it->get<std::int64_t>();
}

// Adds to a counter in place (a new counter goes at the end of the object).
void add_to_counter(Json& object, const char* name, std::int64_t amount) {
  // A mistyped counter restarts here: with "12" stored as a string, adding 3 leaves the number 3.
  object[name] = counter(object, name) + amount;
}

}  // namespace

std::filesystem::path STATS_FILE() {
  const std::lock_guard lock(path_mutex);
  return path_override.empty() ? user_data_dir() / "stats.json" : path_override;
}

void set_stats_file(const std::filesystem::path& path) {
  const std::lock_guard lock(path_mutex);
  path_override = path;
}

std::string format_local_time(double seconds_since_epoch) {
  // Rounding to whole microseconds comes first so that it can carry into the seconds: 1.9999999
  // becomes 2000000 and prints as second 2 without a fraction.
  const auto total_us = static_cast<std::int64_t>(std::llround(seconds_since_epoch * 1e6));
  std::int64_t whole = total_us / 1000000;
  std::int64_t micros = total_us % 1000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -0.25
  // s gives 0 and -250000, which becomes -1 and 750000.
  if (micros < 0) {
    micros += 1000000;
    whole -= 1;
  }
  const auto as_time = static_cast<std::time_t>(whole);
  std::tm local{};
  localtime_r(&as_time, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(buffer);
  if (micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    text += fraction;
  }
  return text;
}

std::string group_thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Work on the magnitude as unsigned so the smallest value does not overflow.
  std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string grouped;
  // The first group takes the digits left over: 1234567 has seven, so "1" leads and "234" and
  // "567" follow. With six digits the remainder 0 becomes 3, or the text would start with a comma.
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  grouped = digits.substr(0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    grouped += "," + digits.substr(i, 3);
  }
  return negative ? "-" + grouped : grouped;
}

Json load_stats() {
  const std::filesystem::path path = STATS_FILE();
  std::error_code ec;
  // With an error_code this does not throw; a path that cannot be checked counts as missing.
  if (!std::filesystem::exists(path, ec)) {
    return default_record();
  }
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return default_record();
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
      return default_record();
    }
    Json record = Json::parse(buffer.str());
    // Only an object can hold the counts; anything else is as good as a damaged file.
    if (!record.is_object()) {
      return default_record();
    }
    return record;
  } catch (const std::exception&) {
    return default_record();
  }
}

bool save_stats(const Json& record) {
  const std::filesystem::path path = STATS_FILE();
  std::error_code ec;
  // The per-user data folder of an installed program may not exist yet.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  std::optional<std::string> failure;
  try {
    // Non-ASCII characters are written as escapes, and invalid UTF-8, which an application's name
    // may hold, is replaced where dump would otherwise throw and lose the update.
    failure =
        write_file_atomically(path, record.dump(2, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log_line("[Stats] Error saving: " + *failure);
    return false;
  }
  return true;
}

void record_dictation(const std::string& text, const std::optional<std::string>& app_name,
                      const ActiveAppQuery& front_app) {
  if (text.empty()) {
    return;
  }
  // Held until the save is done, the front application's query included, so an overlapping
  // recording waits for that as well.
  const std::lock_guard lock(record_mutex);
  Json record = load_stats();
  const auto words = static_cast<std::int64_t>(text::count_words(text));
  add_to_counter(record, "total_words", words);
  add_to_counter(record, "total_dictations", 1);

  // The query runs only when no name was given; a name that is given but empty is used as it is.
  const std::string name = app_name ? *app_name : ask_front_app(front_app);
  Json& apps = record["apps"];
  if (!apps.is_object()) {
    apps = Json::object();  // a mistyped member is replaced where it stands
  }
  Json& entry = apps[name];
  // A new application's entry starts as null, so first use and a mistyped entry both come through
  // here.
  if (!entry.is_object()) {
    entry = Json::object();
    entry["words"] = 0;
    entry["dictations"] = 0;
  }
  add_to_counter(entry, "words", words);
  add_to_counter(entry, "dictations", 1);

  // ordered_json keeps its members in a vector, so inserting this one can move the others: `apps`
  // and `entry` must not be used from here on.
  record["last_used"] = format_local_time(now_seconds());
  save_stats(record);
}

std::string get_stats_summary() {
  const Json record = load_stats();
  std::vector<std::string> lines = {
      "\U0001F4CA Dictation Statistics",
      [] {
        std::string rule;
        for (int i = 0; i < 30; ++i) {
          rule += "\u2500";
        }
        return rule;
      }(),
      "Total words: " + group_thousands(counter(record, "total_words")),
      "Total dictations: " + std::to_string(counter(record, "total_dictations")),
      "",
      "Apps used:",
  };

  struct AppLine {
    std::string name;
    std::int64_t words;
    std::int64_t dictations;
  };
  std::vector<AppLine> apps;
  if (const auto it = record.find("apps"); it != record.end() && it->is_object()) {
    for (const auto& [name, entry] : it->items()) {
      // An entry that is not an object still gets its line, with zeros.
      apps.push_back({name, counter(entry, "words"), counter(entry, "dictations")});
    }
  }
  // Equal word counts keep their order of first use.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const AppLine& a, const AppLine& b) { return a.words > b.words; });
  // Cut after the sort, so the ten with the most words stay.
  if (apps.size() > 10) {
    apps.resize(10);
  }
  for (const AppLine& app : apps) {
    lines.push_back("  \u2022 " + app.name + ": " + group_thousands(app.words) + " words (" +
                    std::to_string(app.dictations) + " times)");
  }
  if (apps.empty()) {
    lines.emplace_back("  (no data yet)");
  }

  std::string summary;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      summary += '\n';
    }
    summary += lines[i];
  }
  return summary;
}

StatsFile::StatsFile(ActiveAppQuery front_app) : front_app_(std::move(front_app)) {}

void StatsFile::record_dictation(const std::string& text,
                                 const std::optional<std::string>& app_name) {
  // Qualified because the bare name would find this method, which hides the free function.
  tovira::record_dictation(text, app_name, front_app_);
}

std::string StatsFile::get_stats_summary() {
  // Without the qualifier this would call itself without end.
  return tovira::get_stats_summary();
}

}  // namespace tovira
