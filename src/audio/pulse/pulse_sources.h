#pragma once

#include <string>
#include <vector>

#include "audio/pulse/pulse_connection.h"

// The server's input devices, by the names people see and the names the server knows.
namespace tovira::pulse {

struct Source {
  std::string label;  // for people: the description, made unique
  std::string name;   // for the server
};

// The input devices, monitors of outputs left out. Needs the lock.
std::vector<Source> list_sources(const Connection& connection);

// The server's name of the device called `wanted` (by its label or its own name); empty for the
// default device, which an unknown name gets too. Needs the lock.
std::string choose_source(const Connection& connection, const std::string& wanted);

}  // namespace tovira::pulse
