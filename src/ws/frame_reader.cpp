#include "ws/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace kiv::ws {
namespace {

constexpr unsigned char kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

void Unmask(unsigned char* p, size_t n, const unsigned char* key) {
  unsigned char k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

// Codes a peer may close with: the defined ones it may send, and from 3000 up (registered, private,
// and, as the connection has always let through, the undefined ones above 4999).
bool PeerCloseCode(uint16_t c) { return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1013) || c >= 3000; }

FrameReader::Step Fault(uint16_t code) {
  FrameReader::Step s;
  s.kind = FrameReader::Kind::Fault;
  s.code = code;
  return s;
}

}  // namespace

bool Utf8Check::Write(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      // Mostly ASCII: eight bytes at a time.
      while (i + 8 <= n) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == n) break;
      unsigned char c = p[i++];
      if (c < 0x80) continue;
      if (c >= 0xC2 && c <= 0xDF) need_ = 1;
      else if (c >= 0xE0 && c <= 0xEF) need_ = 2;
      else if (c >= 0xF0 && c <= 0xF4) need_ = 3;
      else return false;
      lo_ = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      hi_ = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      continue;
    }
    unsigned char c = p[i++];
    if (c < lo_ || c > hi_) return false;
    --need_;
    lo_ = 0x80;
    hi_ = 0xBF;
  }
  return true;
}

bool IsUtf8(std::string_view s) {
  Utf8Check u;
  return u.Write(reinterpret_cast<const unsigned char*>(s.data()), s.size()) && u.Finish();
}

FrameReader::Step FrameReader::Next(unsigned char* p, size_t have) {
  done_.reset();
  need_ = 0;
  if (have < 2) return {};
  const bool fin = p[0] & 0x80;
  const unsigned char op = p[0] & 0x0F, len7 = p[1] & 0x7F;
  // What the first two bytes break is a fault at once: an unmasked frame has no key to wait for.
  // No extension is agreed, so no reserved bit may be set; a client masks every frame.
  if ((p[0] & 0x70) || !(p[1] & 0x80)) return Fault(kProtocolError);
  if (op >= kClose) {
    if (!fin || len7 > 125 || op > kPong) return Fault(kProtocolError);
  } else if (op > kBinary || (op == kContinuation) != bool(parts_)) {
    return Fault(kProtocolError);
  }
  const size_t hlen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
  if (have < hlen) return {};
  uint64_t len = len7;
  if (len7 == 126) {
    len = (uint64_t(p[2]) << 8) | p[3];
    if (len < 126) return Fault(kProtocolError);
  } else if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    if (len <= 0xFFFF || (len >> 63)) return Fault(kProtocolError);
  }
  if (op < kClose && len > max_ - std::min<uint64_t>(max_, parts_ ? parts_->bytes.size() : 0)) {
    return Fault(kTooBig);
  }
  if (have - hlen < len) {
    need_ = size_t(hlen + len - have);
    return {};
  }
  unsigned char* payload = p + hlen;
  Unmask(payload, size_t(len), p + hlen - 4);
  Step s;
  s.bytes = {reinterpret_cast<const char*>(payload), size_t(len)};
  s.size = hlen + size_t(len);
  if (op >= kClose) {
    s.kind = op == kPing ? Kind::Ping : op == kPong ? Kind::Pong : Kind::Close;
    if (op != kClose) return s;
    // Its code (if any) must be one a peer may send, its reason UTF-8.
    s.code = 1000;
    if (len == 1) return Fault(kProtocolError);
    if (len >= 2) {
      s.code = uint16_t((uint16_t(payload[0]) << 8) | payload[1]);
      s.bytes.remove_prefix(2);
      if (!PeerCloseCode(s.code) || !IsUtf8(s.bytes)) return Fault(kProtocolError);
    }
    return s;
  }
  if (fin && !parts_) {
    s.text = op == kText;
    if (s.text && !IsUtf8(s.bytes)) return Fault(kBadPayload);
    s.kind = Kind::Message;
    s.inPlace = true;
    return s;
  }
  if (!parts_) {
    parts_ = std::make_unique<Parts>();
    parts_->text = op == kText;
  }
  if (parts_->text && !parts_->utf8.Write(payload, size_t(len))) return Fault(kBadPayload);
  parts_->bytes.append(s.bytes);
  if (!fin) {
    s.kind = Kind::Part;
    s.bytes = {};
    return s;
  }
  if (parts_->text && !parts_->utf8.Finish()) return Fault(kBadPayload);
  done_ = std::move(parts_);
  s.kind = Kind::Message;
  s.text = done_->text;
  s.bytes = done_->bytes;
  return s;
}

}  // namespace kiv::ws
