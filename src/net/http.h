#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A minimal HTTPS POST client for the speech service: one fresh connection per request, TLS
// verified, and a time-out that bounds every wait for the server rather than the whole transfer
// (a long upload on a slow line is fine as long as bytes keep moving).
namespace tovira::net {

// Initialises the HTTP library for the whole process. main calls it once before any thread
// starts; the request functions call it too, so forgetting it is harmless in single-threaded use.
void global_init();

using Header = std::pair<std::string, std::string>;

struct FormField {
  std::string name;
  std::string value;
};

struct FilePart {
  std::string name;
  std::string filename;
  std::string content_type;
  const std::vector<std::uint8_t>* data = nullptr;  // not owned; must outlive the request
};

struct Response {
  long status = 0;
  std::string body;  // the raw bytes, not necessarily UTF-8
};

// Either a response (any status) or a description of why none arrived.
struct Outcome {
  std::optional<std::string> failure;
  Response response;
};

// POSTs a multipart/form-data body: the text fields in the given order, then the file part.
Outcome post_multipart(const std::string& url, const std::vector<Header>& headers,
                       const std::vector<FormField>& fields, const FilePart& file,
                       double timeout_seconds);

// POSTs `body` as it is; the caller names its content type among `headers`.
Outcome post_body(const std::string& url, const std::vector<Header>& headers,
                  const std::string& body, double timeout_seconds);

}  // namespace tovira::net
