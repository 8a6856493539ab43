#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the user is told about where the speech service is: its address as it may be shown,
// whether it is on this machine or the local network, and why it could not be reached.
namespace tovira::net {

// The URL with any user name and password taken out; the text itself when it is no URL.
std::string address_without_credentials(const std::string& url);

// Whether the URL's host is this machine (localhost, 127.0.0.0/8, ::1) or a private network
// (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10). Such a service may need no key.
bool is_local_address(const std::string& url);

// Whether a key sent to this URL travels unencrypted beyond this machine and its network: plain
// http (or its WebSocket, ws) to any other host.
bool sends_key_in_clear(const std::string& url);

// Logs, the first time in this run that it is so, that the key would travel unencrypted to
// `url` (sends_key_in_clear).
void log_if_key_in_clear(const std::string& url);

// The words to show for a request that never reached the service ("connection refused", "the
// name was not found"); nothing when `failure` says something else went wrong.
std::optional<std::string> unreachable_reason(std::string_view failure);

// "Can't reach http://127.0.0.1:8799/v1 (connection refused)" when `failure` is one of those;
// nothing otherwise.
std::optional<std::string> cant_reach(const std::string& url, std::string_view failure);

}  // namespace tovira::net
