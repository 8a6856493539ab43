#pragma once

#include <functional>
#include <string>

namespace tovira {

// The platform's way of naming the application in front.
using ActiveAppQuery = std::function<std::string()>;

inline constexpr double FRONT_APP_TIME_LIMIT = 2.0;

// What the query says; "Unknown" when there is no query, it throws or it has not answered within
// `seconds` (it is then left to finish on its own).
std::string ask_front_app(const ActiveAppQuery& query, double seconds = FRONT_APP_TIME_LIMIT);

}  // namespace tovira
