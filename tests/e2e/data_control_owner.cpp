// tovira-clipboard-owner's twin for wlroots desktops: offers each FILE's bytes as TYPE on the
// Wayland clipboard through data control, as a program that copied would, with nothing of the
// program under test.
//
//   tovira-data-control-owner TYPE=FILE...
//
// Says "owned" on standard output once the compositor has made it the selection, and ends when
// another program takes the clipboard or after 120 s.
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "wayland/wlr-data-control-unstable-v1-client-protocol.h"

namespace {

// Turns the TYPE=FILE arguments into clipboard contents held in memory and serves them from
// Wayland callbacks. One Owner lives in main and is handed to both listeners as their data
// pointer: the registry callbacks fill in seat and manager, on_send reads offered, and
// on_cancelled sets the flag that main checks after taking the selection and on each turn of its
// loop. The callbacks run only while main is inside a roundtrip or dispatch, so the shared state
// needs no lock.
struct Owner {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  std::map<std::string, std::string> offered;
  bool cancelled = false;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t /*version*/) {
  auto* owner = static_cast<Owner*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && owner->seat == nullptr) {
    owner->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    owner->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}

// Written whole before the next request: the test's readers are quick.
void on_send(void* data, zwlr_data_control_source_v1* /*source*/, const char* type, int32_t fd) {
  auto* owner = static_cast<Owner*>(data);
  const auto found = owner->offered.find(type);
  if (found != owner->offered.end()) {
    const std::string& bytes = found->second;
    for (std::size_t done = 0; done < bytes.size();) {
      // A pipe may take only part of the bytes, so each turn resumes at done; with 100 bytes and a
      // first write of 60, the next one sends the remaining 40.
      const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
  }
  // The reader sees end of file only once this descriptor is closed, so it is closed for an
  // unknown type too, which then reads as empty.
  close(fd);
}

void on_cancelled(void* data, zwlr_data_control_source_v1* /*source*/) {
  static_cast<Owner*>(data)->cancelled = true;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes its end early then makes write return -1, which ends the loop in on_send,
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  Owner owner;
  for (int i = 1; i < argc; ++i) {
    const std::string pair = argv[i];
    const std::size_t split = pair.find('=');
    // Only the first '=' splits, so "text/plain=/tmp/a=b" names the file /tmp/a=b. Without any
    // '=', npos + 1 wraps to 0 and substr stays valid until the check below rejects the argument.
    std::ifstream file(pair.substr(split + 1), std::ios::binary);
    if (split == std::string::npos || split == 0 || !file) {
      std::fprintf(stderr, "tovira-data-control-owner: cannot offer %s\n", pair.c_str());
      return 2;
    }
    owner.offered[pair.substr(0, split)].assign(std::istreambuf_iterator<char>(file),
                                                std::istreambuf_iterator<char>());
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "tovira-data-control-owner: no Wayland display\n");
    return 1;
  }
  static constexpr wl_registry_listener REGISTRY{on_global, on_global_remove};
  wl_registry_add_listener(wl_display_get_registry(display), &REGISTRY, &owner);
  // The globals are announced during this roundtrip, so seat and manager are still null before it.
  wl_display_roundtrip(display);
  if (owner.seat == nullptr || owner.manager == nullptr) {
    std::fprintf(stderr, "tovira-data-control-owner: no seat or no data control\n");
    return 1;
  }
  zwlr_data_control_v1* device =
      zwlr_data_control_manager_v1_get_data_control(owner.manager, owner.seat);
  zwlr_data_control_source_v1* source =
      zwlr_data_control_manager_v1_create_data_source(owner.manager);
  static constexpr zwlr_data_control_source_v1_listener SOURCE{on_send, on_cancelled};
  zwlr_data_control_source_v1_add_listener(source, &SOURCE, &owner);
  for (const auto& [type, bytes] : owner.offered) {
    zwlr_data_control_source_v1_offer(source, type.c_str());
  }
  // The types must all be offered before this request; the protocol forbids adding one afterwards.
  zwlr_data_control_v1_set_selection(device, source);
  wl_display_roundtrip(display);
  if (owner.cancelled) {
    std::fprintf(stderr, "tovira-data-control-owner: the selection was not taken\n");
    return 1;
  }
  std::printf("owned\n");
  // Standard output is fully buffered when it is a pipe, so a waiting parent would otherwise not
  // see the line until exit.
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!owner.cancelled && std::chrono::steady_clock::now() < deadline) {
    wl_display_flush(display);
    pollfd watched{wl_display_get_fd(display), POLLIN, 0};
    // The 200 ms timeout brings the loop back to its deadline check even when no event arrives.
    if (poll(&watched, 1, 200) > 0 && wl_display_dispatch(display) < 0) break;
  }
  wl_display_disconnect(display);
  return 0;
}
