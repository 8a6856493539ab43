#pragma once

#include <string>

namespace tovira {

// The four settings that address the speech service. The clients take one snapshot per request,
// so a profile switch can never mix two profiles' values in one call.
struct ServiceSettings {
  std::string api_key;
  std::string base_url;
  std::string transcription_model;
  std::string refine_model;
};

}  // namespace tovira
