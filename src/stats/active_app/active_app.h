#pragma once

#include <functional>
#include <string>

namespace tovira {

// The platform's way of naming the application in front.
using ActiveAppQuery = std::function<std::string()>;

// What the query says; "Unknown" when there is no query or it throws.
std::string ask_front_app(const ActiveAppQuery& query);

}  // namespace tovira
