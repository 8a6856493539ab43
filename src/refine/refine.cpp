#include "refine/refine.h"

#include "config/config.h"

namespace tovira {

std::string refine_text(const std::string& raw_text) {
  // One snapshot per request, so a profile switch cannot mix two profiles in one call.
  return refine_text_with(config.service_settings(), raw_text);
}

}  // namespace tovira
