#pragma once
// Frames a client sends, taken from the connection's read buffer in place: no I/O here, so the
// rules of the wire can be tried on any bytes (fuzz/ws_wire.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::ws {

// UTF-8 checked as it arrives: false as soon as the bytes so far cannot begin well-formed text (no
// overlong forms, surrogates or code points above U+10FFFF).
class Utf8Check {
 public:
  bool Write(const unsigned char* p, size_t n);
  bool Finish() const { return need_ == 0; }  // no sequence left open

 private:
  uint8_t need_ = 0, lo_ = 0x80, hi_ = 0xBF;  // continuation bytes still due, the next one's range
};
bool IsUtf8(std::string_view s);

class FrameReader {
 public:
  enum class Kind : uint8_t {
    More,     // no whole frame yet: read more (Need() says how much a begun frame lacks)
    Part,     // a fragment was taken into the message being gathered
    Message,  // a whole message
    Ping,
    Pong,
    Close,    // the peer closes: `code` is its close code (1000 when it gave none)
    Fault,    // the peer broke the protocol: close with `code`; the reader must not be used further
  };
  struct Step {
    Kind kind = Kind::More;
    bool text = false;     // Message: text, else binary
    bool inPlace = false;  // Message: `bytes` lie in the buffer, so take `size` only after using them
    uint16_t code = 0;
    std::string_view bytes;  // the payload of a Message, Ping or Pong; a Close's reason
    size_t size = 0;         // buffer bytes this step took (the caller removes them from the front)
  };
  static constexpr uint16_t kProtocolError = 1002, kBadPayload = 1007, kTooBig = 1009;

  explicit FrameReader(uint64_t maxMessage = 0) : max_(maxMessage) {}
  void SetMaxMessage(uint64_t n) { max_ = n; }

  // The next step from the `have` bytes at `p` (the buffer's front). Unmasks a whole frame there.
  // A gathered message stays valid until the next call.
  Step Next(unsigned char* p, size_t have);
  size_t Need() const { return need_; }

 private:
  struct Parts {  // a message in several frames, so far (rare: held only while one is read)
    std::string bytes;
    Utf8Check utf8;
    bool text = false;
  };
  std::unique_ptr<Parts> parts_, done_;
  uint64_t max_;
  size_t need_ = 0;
};

}  // namespace kiv::ws
