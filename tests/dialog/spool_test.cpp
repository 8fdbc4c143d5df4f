// The record spool when the store answers but refuses a draft: retried a few times, then set aside in
// its file for an operator instead of being retried for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "dialog/msg.h"
#include "dialog/record_spool.h"
#include "model/records/dialog_records.h"
#include "support/holder_db.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;

size_t WithExtension(const fs::path& dir, const char* ext) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ext) ++n;
  return n;
}

TEST(RecordSpool, ADraftTheStoreRefusesIsSetAsideNotRetriedForEver) {
  test::TempDir data;
  auto c = config::Defaults();
  c.AbsDataPath = data.path();
  c.DataPath = data.path();
  config::Set(c);
  testing::HolderDb db;
  std::string skip;
  ASSERT_TRUE(db.Open(testing::DbBackend::SQLite, "kiv_test_spool", &skip)) << skip;

  // A stored transcript, and a draft of the same session whose transcript cannot be read: the store
  // is up, yet every save of this draft fails.
  dialog::Msg m;
  m.MsgId = 1;
  m.DialogId = "d-refused";
  m.Content = "hello";
  tables::DialogRecords stored;
  stored.DialogId = "d-refused";
  stored.SessionId = "s1";
  stored.VisitorId = "v1";
  stored.DialogMsg = json::ToRaw(std::vector<dialog::Msg>{m});
  ASSERT_TRUE(model::records::SaveRecords(stored).ok());
  tables::DialogRecords draft = stored;
  draft.DialogMsg = json::Raw{"[not json"};

  dialog::spool::Keep(draft, "test");
  fs::path dir = fs::path(data.path()) / "spool" / "records";
  EXPECT_EQ(WithExtension(dir, ".json"), 1u);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dialog::spool::Size() != 0 && std::chrono::steady_clock::now() < until) {
    dialog::spool::RetryNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dialog::spool::Size(), 0u) << "retried for ever";
  EXPECT_EQ(WithExtension(dir, ".json"), 0u);
  EXPECT_EQ(WithExtension(dir, ".rejected"), 1u) << "what it held stays on disk";
  db.Close();
}

}  // namespace
}  // namespace kiv
