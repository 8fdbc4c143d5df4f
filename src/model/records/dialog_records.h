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
