/*
 * Checks the two ways of finding a MIME type: Sniff judges by leading bytes and falls back to
 * plain text or application/octet-stream, while TypeByExtension looks up a file extension and
 * returns an empty result when it knows none. The two are independent and may disagree about the
 * same format.
 */
#include "util/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string carries its own length, so samples written with the s suffix keep their zero
  // bytes; a plain literal would end at the first one.
  std::string data;
  const char* want;
};

TEST(MimeSniff, Table) {
  // The mp4 sample is split after \x18 because the f of ftyp is a hex digit and would be read as
  // part of the escape.
  const SniffCase cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html doctype after spaces", "  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html lower-case tag", "<html><body>", "text/html; charset=utf-8"},
      {"tag needs terminator", "<bx", "text/plain; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"svg is xml", "<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"svg without prolog is text", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"bmp", "BM\x3a\0\0\0"s, "image/bmp"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"tiff is not sniffed", "II*\0\x08\0\0\0"s, "application/octet-stream"},
      {"ico", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"mp3", "ID3\x03\0"s, "audio/mpeg"},
      {"mp4", "\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"gzip", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"plain text", "你好, world", "text/plain; charset=utf-8"},
      {"binary", "ab\x01\x02"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::mime::Sniff(c.data), c.want) << c.name;
}

TEST(MimeSniff, LooksAtFirst512BytesOnly) {
  // The control byte is at index 512, the first one past the limit. Were it read, the result would
  // be application/octet-stream, as in the "binary" row.
  std::string d(512, 'a');
  d += '\x01';
  EXPECT_EQ(kiv::mime::Sniff(d), "text/plain; charset=utf-8");
}

TEST(MimeByExtension, KnownAndUnknown) {
  EXPECT_EQ(kiv::mime::TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(kiv::mime::TypeByExtension(".svg"), "image/svg+xml");
  // Sniff reports application/ogg for the bytes of such a file.
  EXPECT_EQ(kiv::mime::TypeByExtension(".ogg"), "audio/ogg");
  EXPECT_TRUE(kiv::mime::TypeByExtension(".unknownext").empty());
  EXPECT_TRUE(kiv::mime::TypeByExtension("").empty());
}

}  // namespace
