#pragma once

// Claims the compositing-manager selection of the default screen for as long as it lives, so
// the panel believes a compositor blends its translucent pixels. It composites nothing.
namespace tovira::test {

class CompositorStandIn {
 public:
  CompositorStandIn();
  ~CompositorStandIn();
  CompositorStandIn(const CompositorStandIn&) = delete;
  CompositorStandIn& operator=(const CompositorStandIn&) = delete;

  bool owns_selection() const;

 private:
  void* _display = nullptr;
  unsigned long _window = 0;
  unsigned long _selection = 0;
};

}  // namespace tovira::test
