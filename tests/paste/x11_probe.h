#pragma once

#include <vector>

namespace tovira::test {

// Keycodes the X server currently reports as down.
std::vector<int> keys_down();

}  // namespace tovira::test
