#pragma once

namespace tovira::whisper {

// Physical cores (hyper-threads of one core counted once), as the kernel's CPU topology tells;
// the logical CPUs where it tells nothing. At least 1.
int physical_core_count();

}  // namespace tovira::whisper
