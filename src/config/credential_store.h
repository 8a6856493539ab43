#pragma once

#include <optional>
#include <string>

namespace tovira {

// What a credential-store call came to. `failure` describes why it did not succeed; it never
// contains the secret itself.
struct CredentialOutcome {
  bool ok = false;
  std::string failure;
};

struct CredentialRead {
  // Set when the store answered with an entry; absent when there is none or the store failed.
  std::optional<std::string> secret;
  // True when the store answered "no such entry" (as opposed to failing).
  bool not_found = false;
  std::string failure;
};

// The operating system's credential store, one entry per gateway profile. Implementations must
// never write the secret anywhere but the store itself (no plain-text fallback, no logging).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialRead read(const std::string& profile) = 0;
  // Creates or replaces the profile's entry.
  virtual CredentialOutcome write(const std::string& profile, const std::string& secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual CredentialOutcome remove(const std::string& profile) = 0;
};

}  // namespace tovira
