// The push queue: reports waiting for the push service (capacity 512). Producers wait while it is
// full. The dialog engine's push service drains it; the back office puts its knowledge-file reports
// here too.
#pragma once

#include <string_view>

#include "dialog/request.h"

namespace kiv::dialog {

inline constexpr size_t kPushQueueSize = 512;

// Puts a report on the queue, waiting while 512 are queued. Creates the dialog manager (and so
// starts the push service) on first use.
void EnqueuePush(Request r);

// A report that belongs to no dialog (knowledge reload, knowledge files): the event, the payload,
// the version, the report channel and the push token; nothing else.
Request BackOfficeRequest(std::string_view event, json::H payload = {});

}  // namespace kiv::dialog
