#pragma once

#include <optional>
#include <string>

namespace tovira {

// The statistics file as the dictation controller uses it; StatsFile (stats/stats.h) is the real
// one.
class Statistics {
 public:
  virtual ~Statistics() = default;
  virtual void record_dictation(const std::string& text,
                                const std::optional<std::string>& app_name) = 0;
  virtual std::string get_stats_summary() = 0;
};

}  // namespace tovira
