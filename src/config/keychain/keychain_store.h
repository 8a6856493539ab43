#pragma once

#include <memory>
#include <string>

#include "config/credential_store.h"

namespace tovira {

// The credential store of the running platform through qtkeychain (Secret Service on Linux,
// the Keychain on macOS), with the plain-text fallback switched off: a key that the store cannot
// take is not written anywhere else.
//
// Needs a QCoreApplication (or QApplication) to exist before the first call; without one every
// call fails cleanly. Calls are meant for the application's thread; a call from another thread is
// handed to the application's thread and waits for it (which needs that thread's event loop to
// be running). Every call gives up after `timeout_seconds`.
class KeychainStore : public CredentialStore {
 public:
  struct Options {
    std::string service = "Tovira";
    double timeout_seconds = 10.0;
  };

  KeychainStore();
  explicit KeychainStore(Options options);

  CredentialRead read(const std::string& profile) override;
  CredentialOutcome write(const std::string& profile, const std::string& secret) override;
  CredentialOutcome remove(const std::string& profile) override;

 private:
  Options options_;
};

std::shared_ptr<CredentialStore> make_keychain_store();

}  // namespace tovira
