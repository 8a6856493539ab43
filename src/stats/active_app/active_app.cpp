#include "stats/active_app/active_app.h"

#include <mutex>

namespace tovira {
namespace {

std::mutex query_mutex;
ActiveAppQuery installed_query;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void set_active_app_query(ActiveAppQuery query) {
  const std::lock_guard lock(query_mutex);
  installed_query = std::move(query);
}

std::string get_active_app() {
  ActiveAppQuery query;
  {
    const std::lock_guard lock(query_mutex);
    query = installed_query;
  }
  if (!query) return "Unknown";
  try {
    return query();
  } catch (...) {
    return "Unknown";
  }
}

}  // namespace tovira
