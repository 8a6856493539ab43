// Preloaded into a child test run: a system with no UTF-8 locale installed.
#include <locale.h>

#include <cerrno>

extern "C" locale_t newlocale(int /*category_mask*/, const char* /*locale*/, locale_t /*base*/) {
  errno = ENOENT;
  return static_cast<locale_t>(nullptr);
}
