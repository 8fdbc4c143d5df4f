#pragma once
// The system status as the status action reports it, from the health of both stores.

#include <string>

#include "config/config.h"

namespace kiv::storage {

struct SystemState {
  config::SystemStatus status = config::SystemStatus::SysOK;
  std::string text;
};

// OK while the status is OK. Otherwise a store error is reported only while that store's check still
// fails (so a status left behind by a healed store reads as OK), and a missing holder reads as
// "not initialised": the relational store's holder is looked at first, then the key store's.
SystemState GetSystemStatus();

}  // namespace kiv::storage
