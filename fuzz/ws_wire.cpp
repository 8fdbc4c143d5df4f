// The frames a client sends, as the connection's reader takes them from its buffer. The input
// describes a stream (frames with their opcode, FIN, reserved bits, mask, length form and payload,
// and how the socket cuts the stream into reads); the stream is encoded, fed in those pieces, and
// what the reader gives (messages, control frames, the fault and its close code) must be what the
// rules of RFC 6455 say for that description. Inputs with the first byte odd are raw wire bytes
// instead, where only the reader's own consistency is checked.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "ws/frame_reader.h"

namespace {

using kiv::ws::FrameReader;
using Kind = FrameReader::Kind;

// What came out of a stream: one line per event, the last one the end ("fault 1002", "close 1000").
struct Outcome {
  std::vector<std::string> events;
  std::string Text() const {
    std::string s;
    for (auto& e : events) s += e + "\n";
    return s;
  }
};

std::string Event(Kind k, bool text, std::string_view bytes, uint16_t code) {
  switch (k) {
    case Kind::Message: return (text ? "text " : "binary ") + std::string(bytes);
    case Kind::Ping: return "ping " + std::string(bytes);
    case Kind::Pong: return "pong " + std::string(bytes);
    case Kind::Close: return "close " + std::to_string(code) + " " + std::string(bytes);
    case Kind::Fault: return "fault " + std::to_string(code);
    default: return "?";
  }
}

// Feeds `wire` in pieces of the given sizes (the last one takes the rest), as the connection does:
// appended to a buffer, whole frames taken from its front.
// `whole`: the stream ends with a whole frame.
Outcome Feed(const std::string& wire, const std::vector<size_t>& cuts, uint64_t max, bool whole) {
  FrameReader reader(max);
  std::string buf;
  Outcome out;
  size_t at = 0, piece = 0;
  while (true) {
    size_t n = piece < cuts.size() ? std::min(cuts[piece], wire.size() - at) : wire.size() - at;
    ++piece;
    buf.append(wire, at, n);
    at += n;
    while (true) {
      const size_t before = buf.size();
      auto s = reader.Next(reinterpret_cast<unsigned char*>(buf.data()), buf.size());
      if (s.kind == Kind::More) {
        // A begun frame says how much it lacks (the connection reads at least that much).
        KIV_FUZZ_CHECK(!whole || reader.Need() <= wire.size() - at, wire);
        KIV_FUZZ_CHECK(!whole || at < wire.size() || buf.empty(), "a whole frame not taken");
        break;
      }
      KIV_FUZZ_CHECK(s.kind == Kind::Fault || (s.size >= 6 && s.size <= before), wire);
      if (s.kind == Kind::Part) {
        buf.erase(0, s.size);
        continue;
      }
      KIV_FUZZ_CHECK(s.kind != Kind::Message || !s.text || kiv::fuzz::ValidUtf8(s.bytes), wire);
      out.events.push_back(Event(s.kind, s.text, s.bytes, s.code));
      if (s.kind == Kind::Fault || s.kind == Kind::Close) return out;
      buf.erase(0, s.size);
    }
    if (at == wire.size()) return out;
  }
}

// Could `s` be the start of well-formed UTF-8? A sequence left open needs at most three bytes
// more, and only the first of them is ever narrower than 0x80-0xBF (one of these three fits it).
bool Utf8Prefix(const std::string& s) {
  if (kiv::fuzz::ValidUtf8(s)) return true;
  for (unsigned char first : {0x80, 0x90, 0xA0})
    for (size_t k = 1; k <= 3; ++k) {
      std::string t = s;
      t.push_back(char(first));
      t.append(k - 1, char(0x80));
      if (kiv::fuzz::ValidUtf8(t)) return true;
    }
  return false;
}

bool PeerCloseCode(uint16_t c) { return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1013) || c >= 3000; }

struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t Take() { return n ? (--n, *p++) : 0; }
};

uint64_t MaxOf(uint8_t b) {
  static constexpr uint64_t kMax[] = {0, 1, 125, 126, 200, 70000, 1 << 20, 64 * 1024};
  return kMax[b & 7];
}

void Structured(Bytes in) {
  const uint64_t max = MaxOf(in.Take() >> 1);
  // The reads: sizes 1..64 from the next bytes, as many as its count says.
  std::vector<size_t> cuts(in.Take() & 15);
  for (auto& c : cuts) c = 1 + (in.Take() & 63);

  std::string wire;
  Outcome want;
  bool ended = false;  // the model has seen the stream's end (a fault or a close)
  std::optional<std::string> gathered;
  bool gatheredText = false;
  auto fault = [&](uint16_t code) {
    want.events.push_back("fault " + std::to_string(code));
    ended = true;
  };
  while (in.n > 0) {
    const uint8_t flags = in.Take(), head = in.Take();
    const bool fin = flags & 0x80, masked = !(flags & 0x08);
    const uint8_t rsv = flags & 0x70, form = flags & 0x03;  // 3: a length field longer than it needs
    const uint8_t op = head & 0x0F;
    size_t len = head >> 4;
    if (flags & 0x04) len = len * 37 + in.Take();  // up to 810 bytes
    std::string payload;
    for (size_t i = 0; i < len; ++i) payload.push_back(char(in.Take()));
    const uint8_t key[4] = {in.Take(), in.Take(), in.Take(), in.Take()};

    // The frame on the wire.
    wire.push_back(char((fin ? 0x80 : 0) | rsv | op));
    const unsigned char m = masked ? 0x80 : 0;
    const size_t shortest = len < 126 ? 0 : len <= 0xFFFF ? 1 : 2;  // 7, 16 or 64 bits
    const bool overlong = form == 3 && shortest < 2;
    const size_t lenForm = overlong ? shortest + 1 : shortest;
    if (lenForm == 0) wire.push_back(char(m | len));
    else if (lenForm == 1) {
      wire.push_back(char(m | 126));
      wire.push_back(char(len >> 8));
      wire.push_back(char(len));
    } else {
      wire.push_back(char(m | 127));
      for (int i = 0; i < 8; ++i) wire.push_back(char(uint64_t(len) >> (56 - 8 * i)));
    }
    if (masked) wire.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < len; ++i) wire.push_back(char(payload[i] ^ (masked ? key[i & 3] : 0)));
    if (ended) continue;

    // What the rules say of it.
    if (rsv || !masked || overlong) {
      fault(1002);
    } else if (op >= 0x8) {
      if (!fin || len > 125 || op > 0xA) fault(1002);
      else if (op == 0x9) want.events.push_back("ping " + payload);
      else if (op == 0xA) want.events.push_back("pong " + payload);
      else if (len == 1) fault(1002);
      else {
        uint16_t code = len ? uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1])) : 1000;
        std::string reason = len ? payload.substr(2) : "";
        if (!PeerCloseCode(code) || !kiv::fuzz::ValidUtf8(reason)) fault(1002);
        else {
          want.events.push_back("close " + std::to_string(code) + " " + reason);
          ended = true;
        }
      }
    } else if (op > 0x2 || (op == 0x0) != gathered.has_value()) {
      fault(1002);
    } else if (len + (gathered ? gathered->size() : 0) > max) {
      fault(1009);
    } else {
      if (!gathered) {
        gathered.emplace();
        gatheredText = op == 0x1;
      }
      *gathered += payload;
      if (gatheredText && !(fin ? kiv::fuzz::ValidUtf8(*gathered) : Utf8Prefix(*gathered))) {
        fault(1007);
      } else if (fin) {
        want.events.push_back((gatheredText ? "text " : "binary ") + *gathered);
        gathered.reset();
      }
    }
  }
  Outcome got = Feed(wire, cuts, max, true);
  KIV_FUZZ_CHECK(got.events == want.events, "got:\n" + got.Text() + "want:\n" + want.Text());
  // However the socket cuts it, a stream reads the same.
  Outcome whole = Feed(wire, {}, max, true);
  KIV_FUZZ_CHECK(whole.events == got.events, "in one read:\n" + whole.Text() + "in pieces:\n" + got.Text());
}

void Raw(Bytes in) {
  const uint64_t max = MaxOf(in.Take() >> 1);
  std::string wire(reinterpret_cast<const char*>(in.p), in.n);
  Outcome whole = Feed(wire, {}, max, false);
  std::vector<size_t> ones(wire.size(), 1);
  Outcome bytewise = Feed(wire, ones, max, false);
  KIV_FUZZ_CHECK(whole.events == bytewise.events, "in one read:\n" + whole.Text() + "byte by byte:\n" + bytewise.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  if (size && (data[0] & 1)) Raw(in);
  else Structured(in);
  return 0;
}
