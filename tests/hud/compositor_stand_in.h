#pragma once

#include "rig.h"

// Claims the compositing-manager selection of the default screen for as long as it lives, so
// the panel believes a compositor blends its translucent pixels. It composites nothing.
namespace tovira::test {

class CompositorStandIn : rig::Pinned {
 public:
  CompositorStandIn();
  ~CompositorStandIn();

  bool owns_selection() const;

 private:
  void* _display = nullptr;
  unsigned long _window = 0;
  unsigned long _selection = 0;
};

}  // namespace tovira::test
