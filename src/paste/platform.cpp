/*
 * Picks the desktop backends at compile time: macOS where __APPLE__ is defined, Linux everywhere
 * else.
 */
#include "paste/platform.h"

#if defined(__APPLE__)
#include "paste/macos/macos_desktop.h"
#else
#include "paste/linux/linux_desktop.h"
#endif

namespace tovira {

void install_platform_desktop() {
#if defined(__APPLE__)
  install_macos_desktop();
#else
  install_linux_desktop();
#endif
}

}  // namespace tovira
