/*
 * Gives the keychain tests one Qt application for the whole run, and a search for secrets left on
 * disk. GoogleTest calls SetUp before the first test and TearDown after the last.
 */
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace tovira::testing {

// The credential store's backend needs an application object for the whole test run.
class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Checks only that an address is set, not that anything answers there.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no D-Bus session: run this test inside scripts/with-rig";
    QCoreApplication::setOrganizationName("ToviraTests");
    QCoreApplication::setApplicationName("keychain-test");
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  // QCoreApplication keeps references to argc and argv, so they must outlive it. Members are
  // destroyed in reverse order, so app_ has to stay declared last.
  int argc_ = 1;
  char name_[16] = "keychain_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

// Whether any regular file under `root` holds `needle` (a plain-text copy of a secret).
inline bool any_file_contains(const std::filesystem::path& root, const std::string& needle) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Files above 16 MiB are passed over. A size that cannot be read comes back as the largest
    // possible value, so that file is skipped too.
    if (!it->is_regular_file(ec) || it->file_size(ec) > 16 * 1024 * 1024) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovira::testing
