#pragma once

#include <vector>

#include "rig.h"

// The window manager's account of the top-level windows of the default screen, read afresh from
// the root window's properties on every call, through a connection of its own.
namespace tovira::test {

class WindowManagerView : rig::Pinned {
 public:
  WindowManagerView();
  ~WindowManagerView();

  // The managed client windows from bottom to top (_NET_CLIENT_LIST_STACKING).
  std::vector<unsigned long> stacking_order() const;
  // The active client window (_NET_ACTIVE_WINDOW); 0 when there is none.
  unsigned long active_window() const;
  // Whether `upper` is stacked above `lower`; false when either is not managed.
  bool is_above(unsigned long upper, unsigned long lower) const;
  // Whether the window and every ancestor are mapped, as the server has it now. Asked of the
  // window itself: the frame around it may be torn down at any moment while it is withdrawn.
  bool is_viewable(unsigned long window) const;

 private:
  std::vector<unsigned long> root_windows(const char* property) const;
  void* _display = nullptr;
};

}  // namespace tovira::test
