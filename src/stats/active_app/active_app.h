#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tovira {

// Names the application in front ("Unknown" when it cannot be named). Never throws.
std::string get_active_app();

// The platform's way of naming the front application; installed at start-up.
using ActiveAppQuery = std::function<std::string()>;
void set_active_app_query(ActiveAppQuery query);

}  // namespace tovira
