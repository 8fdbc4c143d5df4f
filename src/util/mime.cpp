/*
 * Guesses a content type in two independent ways: from the leading bytes of a body, or from a file
 * name's extension. The content check runs a fixed list of signature tests, and the first match
 * wins, so the order of the tests is part of the result. HTML and XML are looked for after leading
 * blanks, while the other signatures must fit from the very first byte. With no match, the
 * presence of binary bytes decides between plain text and the generic binary type.
 */
#include "util/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace kiv::mime {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text.
bool IsBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as are the bytes
  // from 0x7F on, so UTF-8 text passes as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// substr clamps to the data's length, so data shorter than the pattern compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// pattern compared under a mask: (data[i] & mask[i]) == pat[i].
bool Masked(std::string_view d, std::string_view mask, std::string_view pat) {
  // The mask must be at least as long as the pattern; a zero mask byte skips a position only if
  // the pattern holds zero there too.
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// An HTML tag pattern: case-insensitive and followed by a space or ">".
bool HtmlTag(std::string_view d, std::string_view tag) {
  // One byte more than the tag is needed for the terminator: "<b" at the end of the data is no
  // match, and "<br>" fails "<B" but matches "<BR".
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // Only letters of the pattern fold the data's case; "<", "!" and the space must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char t = d[tag.size()];
  return t == ' ' || t == '>';
}

bool Mp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 gives 24. Going through uint8_t keeps bytes from 0x80
  // on from being sign-extended.
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole first box must lie within the sniffed bytes, which also keeps the brand loop in
  // bounds.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes apart, compared by their first three: a box of 24 bytes has them checked
  // at 8, 16 and 20.
  for (uint32_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
    "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv};

struct Exact {
  std::string_view pat, type;
};

constexpr std::array kExact1 = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The sv suffix keeps embedded zero bytes; as a plain C string, a pattern starting with \x00 would
// be empty and match any data.
constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv}, Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},                  Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
};

constexpr std::array kFontsArchives = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

}  // namespace

std::string Sniff(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < d.size() && IsWs(static_cast<unsigned char>(d[ws]))) ++ws;
  std::string_view trimmed = d.substr(ws);

  for (auto tag : kHtmlTags)
    if (HtmlTag(trimmed, tag)) return "text/html; charset=utf-8";
  if (StartsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  // Tested on the untrimmed data, so a blank before "%PDF-" prevents the match.
  for (const auto& e : kExact1)
    if (StartsWith(d, e.pat)) return std::string(e.type);

  // The pattern is four bytes long, so a byte order mark needs two more bytes after it to count.
  if (Masked(d, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (Masked(d, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (StartsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  for (const auto& e : kImages)
    if (StartsWith(d, e.pat)) return std::string(e.type);
  if (Masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (StartsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";

  // The zero mask bytes skip the chunk size at offsets 4 to 7. The literal is split because "A" is
  // a hex digit and would otherwise be read as part of the last \x00 escape.
  if (Masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv))
    return "audio/aiff";
  if (StartsWith(d, "ID3")) return "audio/mpeg";
  if (StartsWith(d, "OggS\x00"sv)) return "application/ogg";
  if (StartsWith(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv))
    return "video/avi";
  if (Masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "WAVE"sv))
    return "audio/wave";
  if (Mp4(d)) return "video/mp4";
  if (StartsWith(d, "\x1A\x45\xDF\xA3")) return "video/webm";

  {
    // "LP" is expected at offsets 34 and 35, whatever comes before, so at least 36 bytes are
    // needed.
    std::string mask(34, '\0');
    mask += "\xFF\xFF";
    std::string pat(34, '\0');
    pat += "LP";
    if (Masked(d, mask, pat)) return "application/vnd.ms-fontobject";
  }
  for (const auto& e : kFontsArchives)
    if (StartsWith(d, e.pat)) return std::string(e.type);

  // Empty data has no binary byte and is therefore reported as plain text.
  if (std::none_of(d.begin(), d.end(), [](char c) { return IsBinary(static_cast<unsigned char>(c)); }))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The extension is lower-cased and compared whole, dot included: ".CSS" is found, "css" is not.
// The returned view points at a string literal and stays valid after the call.
std::string_view TypeByExtension(std::string_view ext) {
  std::string e(ext);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".ogg", "audio/ogg"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
  }};
  for (const auto& [k, v] : kTypes)
    if (k == e) return v;
  return {};
}

}  // namespace kiv::mime
