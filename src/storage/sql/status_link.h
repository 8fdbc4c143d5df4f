#pragma once
// The holder's links to the running configuration (kept in one place).
#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

namespace kiv::sql::detail {

// Sets the system status from the relational store's health: 0 when ok, 60 otherwise.
void PublishStatus(bool ok);

// The process logger, at info and error level.
void LogInfo(std::string_view msg, boost::json::object fields = {});
void LogError(std::string_view msg, boost::json::object fields = {});

}  // namespace kiv::sql::detail
