#pragma once

namespace tovira {

// The physical cores this process may run on (its affinity mask, hyper-threads of one core
// counted once); at least 1. The platform family answers it (src/platform/<family>_cpu.cpp).
int physical_cores();

}  // namespace tovira
