#pragma once

#include <string>

namespace tovira {

// The process environment's value of `name`; empty when it is not set.
std::string environment_value(const char* name);

}  // namespace tovira
