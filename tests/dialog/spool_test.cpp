// The record spool when the store answers but refuses a draft: retried a few times, then set aside in
// its file for an operator instead of being retried for ever; and the store of a draft over its row.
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

// The configuration pointed at `data`, and a SQLite store of its own open in `db`.
void OpenStore(const test::TempDir& data, testing::HolderDb& db, const char* name) {
  auto c = config::Defaults();
  c.AbsDataPath = data.path();
  c.DataPath = data.path();
  config::Set(c);
  std::string skip;
  ASSERT_TRUE(db.Open(testing::DbBackend::SQLite, name, &skip)) << skip;
}

TEST(RecordSpool, ADraftTheStoreRefusesIsSetAsideNotRetriedForEver) {
  test::TempDir data;
  testing::HolderDb db;
  ASSERT_NO_FATAL_FAILURE(OpenStore(data, db, "kiv_test_spool"));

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

std::vector<int64_t> StoredIds(const std::string& dialogId, const std::string& sessionId) {
  tables::DialogRecords r;
  r.DialogId = dialogId;
  r.SessionId = sessionId;
  r.HasFindVisitorUid = true;
  std::vector<dialog::Msg> msgs;
  if (!model::records::LoadDialogRecord(r).ok() || !json::Decode(std::string_view(r.DialogMsg.text), msgs).ok())
    return {};
  std::vector<int64_t> ids;
  for (const auto& m : msgs) ids.push_back(m.MsgId);
  return ids;
}

// A dialog's saves skip reading back the transcript it wrote itself, but a row changed by anyone
// else since (a spooled draft stored late, another instance) is merged as before.
TEST(RecordSpool, ADraftIsMergedWithARowChangedSinceItsLastSave) {
  test::TempDir data;
  testing::HolderDb db;
  ASSERT_NO_FATAL_FAILURE(OpenStore(data, db, "kiv_test_spool_merge"));

  auto draftOf = [](std::vector<int64_t> ids) {
    std::vector<dialog::Msg> msgs;
    for (int64_t id : ids) {
      dialog::Msg m;
      m.MsgId = id;
      m.DialogId = "d-merge";
      m.Content = "m" + std::to_string(id);
      msgs.push_back(m);
    }
    tables::DialogRecords d;
    d.DialogId = "d-merge";
    d.SessionId = "s1";
    d.VisitorId = "v1";
    d.DialogMsg = json::ToRaw(msgs);
    return d;
  };
  dialog::StoredTranscript mine;
  tables::DialogRecords saved;
  std::string before;
  ASSERT_TRUE(dialog::StoreRecordDraft(draftOf({1, 2}), saved, before, &mine).ok());
  EXPECT_NE(mine.size, 0u);
  ASSERT_TRUE(dialog::StoreRecordDraft(draftOf({1, 2, 3}), saved, before, &mine).ok());
  EXPECT_TRUE(before.empty()) << "its own transcript was read back";
  EXPECT_EQ(StoredIds("d-merge", "s1"), (std::vector<int64_t>{1, 2, 3}));

  // Someone else stores messages 4 and 5 into the row; the dialog's next save keeps 5.
  tables::DialogRecords other = saved;
  other.DialogMsg = draftOf({1, 2, 3, 4, 5}).DialogMsg;
  ASSERT_TRUE(model::records::SaveRecords(other).ok());
  ASSERT_TRUE(dialog::StoreRecordDraft(draftOf({1, 2, 3, 4}), saved, before, &mine).ok());
  EXPECT_FALSE(before.empty()) << "the changed row was not handed back to the live dialog";
  EXPECT_EQ(StoredIds("d-merge", "s1"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  db.Close();
}

}  // namespace
}  // namespace kiv
