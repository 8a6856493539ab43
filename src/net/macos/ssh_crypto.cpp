#include "net/ssh_crypto.h"

namespace tovira::net {

// Nothing to set up first here: only the Linux family initialises libssh2 ahead of libcurl.
void leave_ssh_crypto_alone() {}

}  // namespace tovira::net
