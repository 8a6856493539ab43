#include "stats/active_app/active_app.h"

#include <memory>

#include "common/time_limit.h"

namespace tovira {

std::string ask_front_app(const ActiveAppQuery& query, double seconds) {
  if (!query) {
    return "Unknown";
  }
  // A display server that stopped answering must not hold up the press handler or the paste.
  // The answer is read only once the helper has finished, which the time limit's wait orders.
  auto answer = std::make_shared<std::string>("Unknown");
  try {
    if (!run_with_time_limit([query, answer] { *answer = query(); }, seconds)) {
      return "Unknown";
    }
    return *answer;
  } catch (...) {
    return "Unknown";
  }
}

}  // namespace tovira
