/*
 * Asks the server for its sources and matches a wanted device against them. The answer comes
 * through a callback on the mainloop's thread, which fills a list on the caller's stack while
 * finish() waits, so callers must hold the loop's lock.
 */
#include "audio/pulse/pulse_sources.h"

#include <stdexcept>

#include "common/log.h"

namespace tovira::pulse {

std::vector<Source> list_sources(const Connection& connection) {
  struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<Source> sources;
  } listing{connection.loop(), {}};
  auto on_source = [](pa_context* /*context*/, const pa_source_info* info, int last, void* data) {
    const InCallback in;
    auto* listing = static_cast<Listing*>(data);
    // The call that ends the list, or reports an error, carries no source; only then is the waiter
    // woken.
    if (last != 0 || info == nullptr) {
      wake(listing->loop);
      return;
    }
    // Monitors, which record what an output plays, are left out.
    if (info->monitor_of_sink != PA_INVALID_INDEX || info->name == nullptr) {
      return;
    }
    const bool described = info->description != nullptr && info->description[0] != '\0';
    listing->sources.push_back({described ? info->description : info->name, info->name});
  };
  if (!connection.finish(
          pa_context_get_source_info_list(connection.context(), on_source, &listing))) {
    throw std::runtime_error("the input devices could not be listed: " +
                             pulse_error(connection.context()));
  }
  // Two devices of one description are told apart by the server's name for the later one.
  for (std::size_t i = 0; i < listing.sources.size(); ++i) {
    // Sources a, b and c all described as Mic become Mic, Mic (b) and Mic (c): the first keeps its
    // plain label, so later ones still match it.
    for (std::size_t j = 0; j < i; ++j) {
      if (listing.sources[j].label == listing.sources[i].label) {
        listing.sources[i].label += " (" + listing.sources[i].name + ")";
        break;
      }
    }
  }
  return listing.sources;
}

std::string choose_source(const Connection& connection, const std::string& wanted) {
  if (wanted.empty()) {
    return {};
  }
  for (const Source& source : list_sources(connection)) {
    if (source.label == wanted || source.name == wanted) {
      return source.name;
    }
  }
  log_line("Input device \"" + wanted + "\" not found; recording from the default device");
  return {};
}

}  // namespace tovira::pulse
