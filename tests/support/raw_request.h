/*
 * Opens a fresh loopback connection for one request, collects the whole response as text and only
 * then parses it into status, headers and body. The request carries Connection: close because the
 * end of the response is recognised by the end of the stream, not by a length. A status still at 0
 * means that the connection failed or no complete header block came back.
 */
#pragma once
// A bare HTTP/1.1 client for tests: sends the request bytes exactly as given (no path
// normalisation), reads until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>

namespace kiv::testing {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The keys are stored in lower case, so `name` must be lower case too. An absent header and an
  // empty one both give an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline RawReply RawRequest(uint16_t port, const std::string& method, const std::string& target,
                           const std::string& extraHeaders = "", const std::string& body = "") {
  RawReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    extraHeaders;
  // A POST or DELETE with no body still announces a length of 0; other methods get the header only
  // with a body.
  if (!body.empty() || method == "POST" || method == "DELETE")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code fills positions 9 to 11, hence the minimum of 12 bytes.
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  // `end` is also the line end of the last header, so every search for a line end in this loop
  // succeeds.
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  r.body = raw.substr(end + 4);
  if (r.Header("transfer-encoding") == "chunked") {
    std::string out, in = r.body;
    size_t p = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and the next
    // size line is at 1 + 2 + 5 + 2 = 10, where the 0 stops the loop.
    while (p < in.size()) {
      size_t eol = in.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(in.substr(p, eol - p), nullptr, 16);
      if (len == 0) break;
      out += in.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
    r.body = out;
  }
  return r;
}

}  // namespace kiv::testing
