#include "stats/active_app/active_app.h"

namespace tovira {

std::string ask_front_app(const ActiveAppQuery& query) {
  if (!query) return "Unknown";
  try {
    return query();
  } catch (...) {
    return "Unknown";
  }
}

}  // namespace tovira
