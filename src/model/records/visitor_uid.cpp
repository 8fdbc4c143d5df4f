/*
 * Assigns a user's uid to the dialog records of one visitor id with a single update.
 */
#include "model/records/visitor_uid.h"

#include <string>

#include "storage/sql/query.h"
#include "tables/records.h"

namespace kiv::model::records {

// A visitor without records is no error.
Status BindVisitorUid(std::string_view visitorId, uint32_t uid) {
  return sql::DB()
      .Model<tables::DialogRecords>()
      .Where("visitor_id = ?", std::string(visitorId))
      .UpdateColumn("uid", sql::Value(int64_t(uid)))
      .status;
}

}  // namespace kiv::model::records
