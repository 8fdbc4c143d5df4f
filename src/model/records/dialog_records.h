// Dialog records: one row per session in dialog_records, and its readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "tables/composite.h"
#include "tables/records.h"
#include "util/status.h"

namespace kiv::model::records {

Status LoadDialogRecord(tables::DialogRecords& r);
Status SaveRecords(tables::DialogRecords& r);
Status UpdateRecordScore(tables::DialogRecords& r);
// Appends `more` (encoded messages, each after a ",", closed by the array's "]"; may be empty) to
// the stored transcript of record `id` and sets its end time, provided the stored transcript is still
// `size` bytes long and ends with `tail` (what the caller last wrote). False when the row is not
// in that state (another writer changed it, or it is gone; with `more` empty also when the end
// time was already that on MariaDB): nothing is written then.
Result<bool> AppendRecordMsgs(uint32_t id, size_t size, const std::string& tail, const std::string& more,
                              uint32_t endAt);
Result<uint32_t> GetVisitorUid(const std::string& visitorId);
std::vector<tables::DialogRecordsRes> FindByIds(const std::vector<uint32_t>& ids);
Result<int64_t> AllDialogRecordsByYmd(const std::string& ymd);

// A page of records; `filter` adds the where-clause (none: all rows).
struct RecordFilter {
  std::string where;  // e.g. "a.uid = ?"
  std::string text;   // its argument as text, or
  uint64_t number = 0;
  bool isNumber = false;
  bool none = true;
};
protocol::Page RecordsPage(const RecordFilter& f, int64_t p, int64_t limit);
// The signed HTTP listing: rows of one business uid, optionally after a start time.
protocol::Page BusinessRecordsPage(const std::string& buid, int64_t startAfter, bool withStart, int64_t p,
                                   int64_t limit);

}  // namespace kiv::model::records
