#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tovira {

// Runs `work` on the Qt application's thread and waits at most `timeout_seconds` for it; runs it
// directly when called on that thread. `work` returns a failure description or nothing. Fails at
// once when there is no application or its event loop has ended, since queued work would never run.
std::optional<std::string> run_on_ui_thread(std::function<std::optional<std::string>()> work,
                                            double timeout_seconds);

// Remembers when the event loop ends; called once on the UI thread at start-up.
void watch_event_loop_end();

}  // namespace tovira
