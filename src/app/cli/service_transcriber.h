#pragma once

#include <string>

#include "app/cli/file_commands.h"
#include "common/service_settings.h"

namespace tovira::cli {

// Files through the speech service's transcription endpoint, one settings snapshot for all.
class ServiceTranscriber : public FileTranscriber {
 public:
  explicit ServiceTranscriber(ServiceSettings settings) : settings_(std::move(settings)) {}
  std::string transcribe(std::span<const float> samples, const std::string& language) override;

 private:
  ServiceSettings settings_;
};

}  // namespace tovira::cli
