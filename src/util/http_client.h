#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

// Outgoing HTTP calls (libcurl). Every call has a time-out; a transport failure is a Status whose
// message is the transport's own text.
namespace kiv::httpc {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names lower-cased
  std::string Header(std::string_view name) const;           // first match, case-insensitive
};

Result<Response> Do(const Request& req);
Result<Response> Get(std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kiv::httpc
