// A record save as a dialog takes it under its lock (Dialog::TakeRecordDraftLocked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dialog/dialog.h"
#include "tables/records.h"

namespace kiv::dialog {

struct Dialog::RecordTake {
  tables::DialogRecords draft;  // DialogMsg empty until encoded
  std::vector<Msg> msgs;        // the whole transcript, or (append) the messages not stored yet
  bool append = false;          // the row holds the first `storedTranscript.entries` messages
  size_t entries = 0;           // the transcript's size at the take
  uint32_t rewrites = 0;        // and its Rewrites()
};

}  // namespace kiv::dialog
