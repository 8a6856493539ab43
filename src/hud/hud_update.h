#pragma once

#include <string>
#include <vector>

// Kept free of Qt so that the controller core, which has no toolkit, can fill it in.
namespace tovira {

// What one refresh shows on the overlay panel.
struct HudUpdate {
  std::vector<double> levels{};  // linear levels, oldest first; empty flattens the bars
  std::string text{};            // the words heard so far, shown beside the label, latest in view
  std::string status{};          // label text; shown trimmed and in upper case
  std::string status_tone = "idle";
};

}  // namespace tovira
