// GET /api/business/records (signed): an embedding site's listing of its visitors' dialog records.
#pragma once

#include "http/server.h"

namespace kiv::dialog {

void BusinessRecords(const http::Request& req, http::Response& res);

}  // namespace kiv::dialog
