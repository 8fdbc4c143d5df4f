#pragma once
// A small blocking WebSocket client for tests: connect, send actions, wait for a reply or push by
// action name. A background thread reads every message into an inbox.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::testing {

class WsClient {
 public:
  struct Options {
    std::string target = "/ws";
    std::vector<std::pair<std::string, std::string>> headers;  // extra handshake headers
    int receiveBuffer = 0;                                     // SO_RCVBUF before connecting; 0 = default
    bool read = true;                                          // false: never read (a stuck client)
  };

  // Connects and completes the handshake; throws std::runtime_error on failure.
  WsClient(const std::string& host, uint16_t port, Options options);
  WsClient(const std::string& host, uint16_t port) : WsClient(host, port, Options{}) {}
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // {"action": action, "params": params}; params is written as given (raw JSON text) when not empty.
  void SendAction(std::string_view action, std::string_view paramsJson = {});
  void SendText(std::string_view text);
  void SendBinary(std::string_view bytes);
  // Writes bytes to the connection as they are, in one write (a test that shapes the TCP stream
  // itself: frames split or packed together). Whole frames come from Frame().
  void SendRaw(std::string_view bytes);
  // A client frame (masked) of `opcode` (0 continuation, 1 text, 2 binary, 8 close, 9 ping) carrying
  // `payload`, the last of its message when `fin`.
  static std::string Frame(std::string_view payload, unsigned char opcode = 0x1, bool fin = true);

  // Takes the first received message whose "action" is `action` (waiting up to timeout).
  std::optional<boost::json::object> WaitFor(std::string_view action,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Sends the action and waits for the message of the same action name.
  std::optional<boost::json::object> Call(std::string_view action, std::string_view paramsJson = {},
                                          std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Every message received and not yet taken, as text.
  std::vector<std::string> Pending();
  size_t ReceivedCount() const;
  // True once the server closed the connection (or it broke); waits up to timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  bool Closed() const;
  // The code of the close frame the server sent, once the connection closed; -1 when none came.
  int CloseCode() const;
  // Starts reading (for a client created with read = false).
  void StartReading();
  // Sends a ping frame; Pongs() counts the pong frames received.
  void Ping();
  size_t Pongs() const;
  // Sends a close frame with `code` and waits for the server's close frame; returns the code that one
  // carried, or -1 when none came within the timeout.
  int CloseHandshake(uint16_t code, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  void Close();
  // Resets the connection (no close frame, no orderly shutdown), as a vanished peer would.
  void Abort();

 private:
  void End(bool reset);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::testing
