// Our own limits (YAML/JSON "limits") and their defaults, the one place the connection layer takes
// them from too.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/types.h"

namespace kiv::config {

// Missing or zero values take the defaults.
struct Limits {
  Duration SendQueueWait{};     // how long a sender waits for room in a full send queue
  int64_t MaxMessageSize = 0;   // largest WebSocket message accepted, bytes
  int CaptchaPerMinute = 0;     // captchas one client address may have drawn per minute
  int MaxConnsPerAddress = 0;   // concurrent TCP connections from one address
  Duration RecordSaveEvery{};   // a live dialog's changed transcript is saved at most this long after
  int64_t MaxMessageText = 0;   // characters of one chat message's text
  int64_t MaxTranscriptBytes = 0;  // a live dialog's transcript in memory; visitors are refused beyond
  int64_t MaxPictureBytes = 0;     // one uploaded picture (the widget's own bound)
  int64_t MaxFileBytes = 0;        // one uploaded file
  int64_t MaxPicturePixels = 0;    // width x height of a picture, read from its header
  int64_t VisitorUploadsPerMinute = 0;  // pictures one visitor connection may upload
};
inline constexpr Duration kDefaultSendQueueWait = std::chrono::seconds(5);
inline constexpr int64_t kDefaultMaxMessageSize = 16 << 20;
inline constexpr Duration kDefaultRecordSaveEvery = std::chrono::seconds(10);
inline constexpr int64_t kDefaultMaxMessageText = 5000;
inline constexpr int64_t kDefaultMaxTranscriptBytes = 1 << 20;
inline constexpr int64_t kDefaultMaxPictureBytes = 2 << 20;
inline constexpr int64_t kDefaultMaxFileBytes = 20 << 20;
inline constexpr int64_t kDefaultMaxPicturePixels = 40'000'000;
inline constexpr int64_t kDefaultVisitorUploadsPerMinute = 20;
inline constexpr int kDefaultCaptchaPerMinute = 20;
inline constexpr int kDefaultMaxConnsPerAddress = 2000;

}  // namespace kiv::config
