// The settings the dialog engine reads, taken from the configuration snapshot of the moment.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/types.h"

namespace kiv::dialog {

struct Settings {
  Duration OpInterval{}, IdleInterval{}, SessionExpire{}, GuardInterval{}, AssignInterval{};
  int MaxReceptionCount = 30;
  std::string PushServer;
  Duration PushTimeout{};
  std::string PushToken;
  std::string FullVersion;   // "v4.0.dev"
  std::string Version;       // the short version number, for the push server's header
  bool IsTest = false;
  std::string AnswersChannel;  // cache key of the subscribe channel
  int64_t MaxMessageText = 0;      // the configuration's limits that every chat message reads
  int64_t MaxTranscriptBytes = 0;
};

// Cheap: rebuilt only when the configuration was replaced. Each thread holds a copy of its own.
std::shared_ptr<const Settings> CurrentSettings();
std::string CacheKey(std::string_view key);

}  // namespace kiv::dialog
