// The push service: reports waiting for delivery to the outside service, 512 at most, in lanes.
// Each report is published on the key store's report channel (when it may reach a subscriber) and,
// when a push server is set, posted to it; the push server's answer to a dialog's report goes back
// to the dialog engine through the DialogSink. The dialog engine and the back office (knowledge
// files) are its producers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "push/request.h"
#include "util/json.h"

namespace kiv::push {

inline constexpr size_t kQueueSize = 512;
// The room HasRoom asks for: what the I/O threads may put in at once past the check.
inline constexpr size_t kNoWaitHeadroom = 64;

// The dialog engine's side: whether a report's dialog still lives on this instance, and where the push
// server's answer to one of its reports goes. Both are called on the push service's threads.
class DialogSink {
 public:
  virtual ~DialogSink() = default;
  virtual bool Live(const Request& r) = 0;
  // The body of the push server's 200 reply (never empty) to report r.
  virtual void Answer(const Request& r, const std::string& body) = 0;
};

// Installs the sink (the dialog manager does at its creation); without one every dialog's report
// counts as expired once published. The sink lives for the process.
void SetDialogSink(DialogSink* sink);

// Puts a report on its lane (the reports of one dialog keep their order), waiting while the service
// is full; a thread that must not wait (MayWait() false, see util/tasks.h) is let in over the bound
// instead. Starts the service on first use.
void Enqueue(Request r);
// Whether the service has room for a few more reports without anyone waiting: a request that may
// report and runs where it must not wait asks first, and goes where it may wait when there is none
// (the key store or the push server is slow). The few that pass the check together overrun the
// bound by at most what they report.
bool HasRoom();

// A report that belongs to no dialog (knowledge reload, knowledge files): the event, the payload,
// the version, the report channel and the push token; nothing else.
Request BackOfficeRequest(std::string_view event, json::H payload = {});

}  // namespace kiv::push
