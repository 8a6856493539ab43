// The macOS family's core count: the kernel's count of physical cores.
#include <sys/sysctl.h>

#include <algorithm>
#include <thread>

#include "common/cpu.h"

namespace tovira {

int physical_cores() {
  int cores = 0;
  std::size_t size = sizeof cores;
  if (::sysctlbyname("hw.physicalcpu", &cores, &size, nullptr, 0) == 0 && cores > 0) return cores;
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace tovira
