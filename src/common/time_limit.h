#pragma once

#include <functional>

namespace tovira {

// Runs `work` on a helper thread and waits at most `seconds` for it. Returns true when it finished
// in time (throwing a std::runtime_error with the message of the std::exception it threw) and
// false when the time ran out: the helper is then left to finish on its own, so a call that never
// returns costs a parked thread, not a hung caller.
bool run_with_time_limit(std::function<void()> work, double seconds);

}  // namespace tovira
