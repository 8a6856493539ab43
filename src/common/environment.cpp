#include "common/environment.h"

#include <cstdlib>

namespace tovira {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): set only before threads
  return value != nullptr ? value : "";
}

}  // namespace tovira
