#pragma once

#include <exception>
#include <string>

namespace tovira {

// The text of a caught failure, for log lines and notifications.
inline std::string error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tovira
