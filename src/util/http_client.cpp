/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl handle. While curl_easy_perform
 * runs, OnBody and OnHeader fill the Response through raw pointers, so it must stay in place until
 * the transfer ends. An answer with an error status such as 404 is still a success here; only a
 * failed transfer becomes an error.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace kiv::httpc {
namespace {

// libcurl's global set-up has to come before the first handle; call_once lets concurrent first
// callers wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  // The body arrives in pieces, hence append. Returning any other count than the one received
  // would make libcurl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  // libcurl passes one complete header line per call, without a terminating zero, so its length
  // comes from size * n.
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    out->emplace_back(std::move(name), std::string(v));
  } else if (line.rfind("HTTP/", 0) == 0) {
    out->clear();  // a new response (after a redirect or 100-continue)
  }
  return size * n;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Stored names are already lower-cased by OnHeader, so only the requested name is folded.
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size() && eq; ++i)
      eq = k[i] == std::tolower(static_cast<unsigned char>(name[i]));
    if (eq) return v;
  }
  return {};
}

Result<Response> Do(const Request& req) {
  GlobalInit();
  CURL* h = curl_easy_init();
  if (!h) return {Status::Error("curl_easy_init failed"), {}};
  Response resp;
  char err[CURL_ERROR_SIZE] = {};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl does not copy this body, so req must outlive the transfer. The explicit size lets
    // zero bytes through.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    // The error buffer has the more detailed text but may stay empty; then the general text for
    // the code is used.
    std::string msg = err[0] ? err : curl_easy_strerror(rc);
    return {Status::Error(req.method + " " + req.url + ": " + msg), {}};
  }
  return {Status::Ok(), std::move(resp)};
}

Result<Response> Get(std::string url, std::chrono::milliseconds timeout) {
  Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return Do(r);
}

}  // namespace kiv::httpc
