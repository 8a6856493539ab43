/*
 * Helpers shared by the config tests: scratch folders, whole-file reading and writing, temporary
 * environment changes, and a credential store held in memory. The folder and environment guards
 * undo their work in their destructors and cannot be copied, since a copy would undo it twice.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "config/credential_store.h"

namespace tovira::testing {

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovira-cfg-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer itself, so the pattern must be a
    // writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights to the folder; without them remove_all could
    // not empty it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces earlier content, but does not create folders: the parent must exist.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets an environment variable for the life of the object and restores the previous state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copies the old value before the change, because setenv and unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> previous_;
};

// An in-memory credential store that can be told to fail.
class FakeCredentialStore : public CredentialStore {
 public:
  std::map<std::string, std::string> entries;
  bool fail_reads = false;
  bool fail_writes = false;
  // Both counters count attempts, including those that fail.
  int writes = 0;
  int removes = 0;

  CredentialRead read(const std::string& profile) override {
    CredentialRead result;
    if (fail_reads) {
      // Leaves not_found alone, so a failing store does not look like a missing entry.
      result.failure = "store unavailable";
      return result;
    }
    const auto it = entries.find(profile);
    if (it == entries.end()) {
      result.not_found = true;
    } else {
      result.secret = it->second;
    }
    return result;
  }
  CredentialOutcome write(const std::string& profile, const std::string& secret) override {
    ++writes;
    if (fail_writes) return {false, "store unavailable"};
    entries[profile] = secret;
    return {true, ""};
  }
  CredentialOutcome remove(const std::string& profile) override {
    ++removes;
    // fail_writes covers removals as well, and the entry stays in place.
    if (fail_writes) return {false, "store unavailable"};
    // Removing an unknown profile succeeds, as the KeychainStore test also expects.
    entries.erase(profile);
    return {true, ""};
  }
};

}  // namespace tovira::testing
