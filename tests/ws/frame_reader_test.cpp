// The reader of a client's frames on its own, for what the connection's table cannot show: when a
// fault is seen (as soon as the bytes tell, not at the message's end), which close codes a peer
// may use, and how much of a begun frame it asks to read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/frame_reader.h"

namespace kiv::ws {
namespace {

using Kind = FrameReader::Kind;

std::string Frame(std::string_view payload, unsigned char op = 0x1, bool fin = true) {
  std::string f(1, char((fin ? 0x80 : 0) | op));
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (payload.size() < 126) {
    f.push_back(char(0x80 | payload.size()));
  } else {
    f.push_back(char(0x80 | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size()));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(char(payload[i] ^ key[i & 3]));
  return f;
}

// The steps the reader takes over `wire` in one buffer, up to a fault, a close or the end.
std::vector<FrameReader::Step> Steps(std::string& wire, uint64_t max = 1 << 20) {
  FrameReader r(max);
  std::vector<FrameReader::Step> steps;
  size_t at = 0;
  for (;;) {
    auto s = r.Next(reinterpret_cast<unsigned char*>(wire.data() + at), wire.size() - at);
    if (s.kind == Kind::More) return steps;
    steps.push_back(s);
    if (s.kind == Kind::Fault || s.kind == Kind::Close) return steps;
    at += s.size;
  }
}

TEST(FrameReader, Utf8FaultsAtTheFragmentThatBreaksIt) {
  // Each text is cut after its first byte; `first` says whether that byte alone is already wrong.
  const struct {
    const char* name;
    std::string text;
    bool valid, first;
  } cases[] = {
      {"two-byte character", "\xc3\xa9", true, false},
      {"four-byte character", "\xf0\x9f\x98\x80", true, false},
      {"the highest code point", "\xf4\x8f\xbf\xbf", true, false},
      {"overlong two-byte form", "\xc0\x80", false, true},
      {"overlong three-byte form", "\xe0\x80\x80", false, false},
      {"surrogate", "\xed\xa0\x80", false, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, false},
      {"no such lead byte", "\xf5\x80\x80\x80", false, true},
      {"a continuation alone", "a\x80", false, false},
      {"a character left open", "\xe4\xbd", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUtf8(c.text), c.valid);
    std::string whole = Frame(c.text);
    auto steps = Steps(whole);
    EXPECT_EQ(steps[0].kind, c.valid ? Kind::Message : Kind::Fault);
    if (!c.valid) {
      EXPECT_EQ(steps[0].code, 1007);
    }
    // In two frames: the fault comes with the first when its bytes cannot begin any text.
    std::string parts = Frame(c.text.substr(0, 1), 0x1, false) + Frame(c.text.substr(1), 0x0);
    steps = Steps(parts);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0].kind, c.first ? Kind::Fault : Kind::Part);
    EXPECT_EQ(steps.back().kind, c.valid ? Kind::Message : Kind::Fault);
    if (c.valid) {
      EXPECT_EQ(steps.back().bytes, c.text);
    }
  }
}

TEST(FrameReader, CloseCodesAPeerMayUse) {
  const struct {
    uint16_t code;
    bool allowed;
  } cases[] = {{999, false},  {1000, true},  {1003, true},  {1004, false}, {1005, false}, {1006, false},
               {1007, true},  {1011, true},  {1013, true},  {1014, false}, {1015, false}, {2999, false},
               {3000, true},  {4999, true},  {5000, true}};
  for (auto [code, allowed] : cases) {
    SCOPED_TRACE(code);
    std::string wire = Frame(std::string{char(code >> 8), char(code & 0xFF)} + "bye", 0x8);
    auto s = Steps(wire).back();
    EXPECT_EQ(s.kind, allowed ? Kind::Close : Kind::Fault);
    EXPECT_EQ(s.code, allowed ? code : 1002);
    if (allowed) {
      EXPECT_EQ(s.bytes, "bye");
    }
  }
}

TEST(FrameReader, BegunFrameSaysWhatItLacks) {
  const std::string payload(300, 'x');
  std::string wire = Frame(payload);  // 8 bytes of header
  FrameReader r(1 << 20);
  auto* p = reinterpret_cast<unsigned char*>(wire.data());
  for (size_t have : {0, 1, 2, 7}) {
    EXPECT_EQ(r.Next(p, have).kind, Kind::More);
    EXPECT_EQ(r.Need(), 0u) << have;  // the length is not known yet
  }
  for (size_t have : {8, 9, 200, 307}) {
    EXPECT_EQ(r.Next(p, have).kind, Kind::More);
    EXPECT_EQ(r.Need(), wire.size() - have);
  }
  auto s = r.Next(p, wire.size());
  EXPECT_EQ(s.kind, Kind::Message);
  EXPECT_TRUE(s.inPlace);
  EXPECT_EQ(s.bytes, payload);
  EXPECT_EQ(s.size, wire.size());
}

}  // namespace
}  // namespace kiv::ws
