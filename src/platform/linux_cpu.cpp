// The Linux family's core count: the CPUs of the affinity mask (what taskset or a cgroup's
// cpuset leaves the process), grouped by the sibling lists sysfs gives each core.
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/cpu.h"

namespace tovira {

int physical_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool masked = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::set<std::string> cores;
  int cpus = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (masked && CPU_ISSET(cpu, &allowed) == 0) {
      continue;
    }
    if (!masked && cpu >= static_cast<int>(std::thread::hardware_concurrency())) {
      break;
    }
    ++cpus;
    std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                           "/topology/thread_siblings_list");
    std::string list;
    if (siblings && std::getline(siblings, list) && !list.empty()) {
      cores.insert(list);
    } else {
      cores.insert("cpu" + std::to_string(cpu));  // no topology: each CPU a core
    }
  }
  return std::max(1, std::min(cpus, static_cast<int>(cores.size())));
}

}  // namespace tovira
