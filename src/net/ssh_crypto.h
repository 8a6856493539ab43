#pragma once

namespace tovira::net {

// libcurl's global set-up also sets up libssh2 for its scp and sftp, and libssh2 then initialises
// a whole crypto library of its own (OpenSSL's algorithms and engines: 1.5 MB and more resident).
// Requests here speak http and https only, so libssh2 is initialised first without its crypto;
// its set-up counts calls, and libcurl's then finds it done. Where libcurl has no libssh2, there
// is nothing to do. Called once, before curl_global_init; each platform family has its own.
void leave_ssh_crypto_alone();

}  // namespace tovira::net
