/*
 * Looks up libssh2_init at run time, so nothing here links to libssh2 and a missing symbol means
 * no call.
 */
#include "net/ssh_crypto.h"

#include <dlfcn.h>

namespace tovira::net {

void leave_ssh_crypto_alone() {
  using SshInit = int (*)(int);
  constexpr int SSH_INIT_NO_CRYPTO = 0x0001;  // LIBSSH2_INIT_NO_CRYPTO
  if (auto* ssh_init = reinterpret_cast<SshInit>(dlsym(RTLD_DEFAULT, "libssh2_init"))) {
    ssh_init(SSH_INIT_NO_CRYPTO);
  }
}

}  // namespace tovira::net
