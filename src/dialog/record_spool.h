// Dialog records whose save failed (the relational store is down or refused): each is kept in
// memory and in a file of its own under <data>/spool/records, retried with back-off until stored,
// and read back at the next start, so a record is never dropped by an outage or a restart during one.
//
// A kept record is a draft: the values the dialog knows (DialogMsg holding its in-memory transcript),
// laid over the stored row when it is finally saved, exactly as a direct save would. While a draft
// of a dialog session waits, that session's later saves replace it instead of writing directly, so
// the retry and the dialog never insert the same row twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dialog/transcript.h"
#include "tables/records.h"
#include "util/status.h"

namespace kiv::dialog {

// Loads the stored row of the draft's session, lays the draft over it (identity and rating always,
// write-once columns where the row has none, the transcript merged) and saves it. On success `saved`
// is the row as stored and `storedMsgs` the transcript that was stored before (for the live dialog
// to merge).
//
// `mine`, when given, is what this dialog last wrote into the row's transcript. While the row still
// holds exactly that, the live transcript already has every stored message (the first save merged
// them in), so the row's transcript is neither decoded nor merged: at full load decoding and merging
// the growing transcripts on every periodic save took a fifth of the server's CPU. It is set to what
// this call wrote, and cleared when the call fails.
Status StoreRecordDraft(const tables::DialogRecords& draft, tables::DialogRecords& saved,
                        std::string& storedMsgs, StoredTranscript* mine = nullptr);

namespace spool {

// Keeps a draft whose save failed with `error` (logged once per record, not per attempt).
void Keep(tables::DialogRecords draft, std::string_view error);
// A newer draft of a dialog session whose draft waits takes that one's place (and is stored by the
// retry); false when none waits, and the caller stores it itself. One step under the spool's lock: a
// retry finishing between a check and a keep would have the newer draft wait for the next retry
// instead of being stored.
bool Replace(tables::DialogRecords& draft);
// Reads the drafts an earlier run left and starts the retries. Idempotent.
void Start();
// Drafts waiting now.
size_t Size();
// Tries every waiting draft now, regardless of its back-off (tests, and a store that came back).
void RetryNow();

}  // namespace spool
}  // namespace kiv::dialog
