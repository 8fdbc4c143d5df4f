#pragma once
// The settings a super administrator may change at run time: one table of keys with their kinds and checks.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "config/config.h"
#include "util/status.h"

namespace kiv::model::settings {

// Applies one key to cfg, or refuses it with the key's message and leaves cfg as it was.
Status ApplyKey(config::Config& cfg, std::string_view key, const boost::json::value& value);

// Reads a duration value of the key table (a text in duration syntax).
Result<Duration> useStringToDuration(std::string_view key, const boost::json::value& value);

// Applies the changes to the running configuration in order; stops at the first refusal, keeping
// the keys applied before it, and writes the configuration file only when every key was accepted.
Status SyncToConfig(const boost::json::object& changes);

}  // namespace kiv::model::settings
