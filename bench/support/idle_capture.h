#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/capture.h"

namespace tovira::bench {

class IdleStream final : public CaptureStream {
 public:
  void start() override {}
  void stop() override {}
  void abort() override {}
  void close() override {}
};

// Opens streams that never call back: a benchmark feeds the recorder itself.
class IdleBackend final : public CaptureBackend {
 public:
  std::shared_ptr<CaptureStream> open_input(const CaptureFormat& /*format*/,
                                            CaptureCallback /*callback*/) override {
    return std::make_shared<IdleStream>();
  }
  std::vector<std::string> input_device_names() override { return {}; }
};

}  // namespace tovira::bench
