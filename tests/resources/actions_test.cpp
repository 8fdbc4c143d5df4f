// The four resource actions as the dispatcher runs them, on both relational backends, with the
// knowledge-file reports observed where the push service publishes them.
#include "app/resources/actions.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "model/resources/resources.h"
#include "config/config.h"
#include "storage/kv/holder.h"
#include "storage/sql/holder.h"
#include "support/holder_db.h"
#include "util/base64.h"
#include "ws/context.h"
#include "ws/fake_client.h"
#include "ws/hub.h"

#include "support/png.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::DbBackend;

// Reports published on the report channel, as the push service sends them.
class Reports {
 public:
  void Start() {
    auto r = kv::Use()->Subscribe("sub:" + config::GetSubscribeChannel(), [this](std::string_view m) {
      std::lock_guard l(mu_);
      got_.emplace_back(m);
      cv_.notify_all();
    });
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    sub_ = std::move(r.value);
  }
  // The next report of an event, waiting a little for the push service.
  std::optional<boost::json::object> Next(std::string_view event) {
    std::unique_lock l(mu_);
    for (;;) {
      for (size_t i = 0; i < got_.size(); ++i) {
        auto v = json::Parse(got_[i]);
        if (v.ok() && v.value.as_object().at("event").as_string() == event) {
          got_.erase(got_.begin() + static_cast<long>(i));
          return v.value.as_object();
        }
      }
      if (cv_.wait_for(l, std::chrono::seconds(5)) == std::cv_status::timeout) return std::nullopt;
    }
  }
  size_t Pending() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard l(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  kv::Subscription sub_;
};

std::string Png() { return test::Png(40, 20); }

using test::CountFiles;

class ResourceActions : public ::testing::TestWithParam<DbBackend> {
 protected:
  static void SetUpTestSuite() {
    auto c = config::Defaults();
    c.RedisConfig.Store.Addr.clear();  // the embedded key store
    c.PushServer.clear();
    config::Set(c);
    kv::ConnectRedis();
    reports_.Start();
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kiv-resact-XXXXXX").string();
    data_ = mkdtemp(tmpl.data());
    config::Update([&](config::Config& c) {
      c.AbsDataPath = data_.string();
      c.DataPath = data_.string();
    });
    std::string skip;
    if (!db_.Open(GetParam(), "kiv_test_files", &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL();
    }
  }
  void TearDown() override {
    db_.Close();
    fs::remove_all(data_);
  }

  boost::json::object Call(void (*handler)(ws::Context&), const std::string& action, const boost::json::value& params,
                           std::shared_ptr<ws::testing::FakeClient> client = nullptr) {
    if (!client) client = std::make_shared<ws::testing::FakeClient>();
    client->Clear();
    ws::Context c(client, action, boost::json::serialize(params));
    handler(c);
    auto sent = client->Sent();
    EXPECT_EQ(sent.size(), 1u) << action;
    if (sent.empty()) return {};
    return json::Parse(sent.back()).value.as_object();
  }

  void DropResourcesTable() {
    ASSERT_TRUE(sql::Use()->Exec("DROP TABLE " + db_.prefix() + "resources", {}).status.ok());
  }

  static std::string Msg(const boost::json::object& r) {
    return r.contains("msg") ? std::string(r.at("msg").as_string()) : std::string();
  }

  static Reports reports_;
  testing::HolderDb db_;
  fs::path data_;
};
Reports ResourceActions::reports_;

TEST_P(ResourceActions, UploadImg) {
  std::string url = "data:image/png;base64," + base64::Encode(Png());
  auto r = Call(app::resources::ActionUploadImg, "resource.uploadImg", {{"data", url}, {"use", "avatar"}});
  ASSERT_EQ(r.at("code").as_int64(), 0) << Msg(r);
  const auto& d = r.at("data").as_object();
  EXPECT_GT(d.at("resourceId").as_int64(), 0);
  EXPECT_EQ(d.at("scenes").as_string(), "avatar");
  EXPECT_EQ(d.at("mimeType").as_string(), "image/png");
  std::string path(d.at("path").as_string());
  EXPECT_TRUE(fs::exists(data_ / path.substr(1)));
  const auto& ext = d.at("extData").as_object();
  EXPECT_EQ(ext.at("thumbnails").as_array(), boost::json::array({"128"}));
  std::string thumb = path.substr(0, path.size() - 4) + "_128.png";
  EXPECT_TRUE(fs::exists(data_ / thumb.substr(1)));
  tables::Resources row;
  ASSERT_TRUE(model::resources::Detail(static_cast<uint32_t>(d.at("resourceId").as_int64()), row).ok());
  EXPECT_EQ(row.Path, path);

  struct Case {
    boost::json::value params;
    int code;
    std::string msg;
  };
  const std::string svg = "data:image/svg;base64," + base64::Encode("<svg xmlns='http://www.w3.org/2000/svg'/>");
  const Case refusals[] = {
      {{{"data", url}, {"use", "knowledge"}}, 1, "不支持的类型"},
      {{{"data", svg}, {"use", "dialog"}}, 1, "获取图片高度信息失败"},
      {{{"data", "data:image/png/../../x;base64," + base64::Encode(Png())}, {"use", "raw"}}, 1, "图片格式不正确"},
      {{{"use", "raw"}}, 1, "图片格式不正确"},
  };
  size_t files = CountFiles(data_);
  for (const auto& c : refusals) {
    auto f = Call(app::resources::ActionUploadImg, "resource.uploadImg", c.params);
    EXPECT_EQ(f.at("code").as_int64(), c.code);
    EXPECT_EQ(Msg(f), c.msg);
  }
  EXPECT_EQ(CountFiles(data_), files);

  // A row that cannot be stored leaves neither the image nor its thumbnail behind.
  DropResourcesTable();
  auto lost = Call(app::resources::ActionUploadImg, "resource.uploadImg", {{"data", url}, {"use", "icon"}});
  EXPECT_EQ(lost.at("code").as_int64(), 2);
  EXPECT_EQ(Msg(lost), "保存数据出错");
  EXPECT_EQ(CountFiles(data_), files);
}

// A visitor's connection uploads at most the configured pictures a minute; an agent's is not rationed.
TEST_P(ResourceActions, VisitorUploadsAreRationed) {
  const int64_t perMinute = config::Get()->Limits.VisitorUploadsPerMinute;
  ASSERT_GT(perMinute, 0);
  std::string url = "data:image/png;base64," + base64::Encode(test::Png(4, 4));
  auto visitor = std::make_shared<ws::testing::FakeClient>();
  ws::Hub().Admit(visitor);
  ASSERT_TRUE(visitor->ForceSetAppOnline("upload-visitor", "default", "t", ws::Binding::Visitor).ok());
  auto agent = std::make_shared<ws::testing::FakeClient>();
  ws::Hub().Admit(agent);
  ASSERT_TRUE(agent->ForceSetAppOnline("upload-agent", "default", "t", ws::Binding::Agent).ok());
  for (int64_t i = 0; i < perMinute; ++i) {
    auto r = Call(app::resources::ActionUploadImg, "resource.uploadImg", {{"data", url}, {"use", "raw"}}, visitor);
    ASSERT_EQ(r.at("code").as_int64(), 0) << i << " " << Msg(r);
  }
  size_t files = CountFiles(data_);
  auto refused = Call(app::resources::ActionUploadImg, "resource.uploadImg", {{"data", url}, {"use", "raw"}}, visitor);
  EXPECT_EQ(refused.at("code").as_int64(), 4);
  EXPECT_EQ(Msg(refused), "上传太频繁，请稍后再试");
  EXPECT_EQ(CountFiles(data_), files);
  for (int64_t i = 0; i <= perMinute; ++i) {
    auto r = Call(app::resources::ActionUploadImg, "resource.uploadImg", {{"data", url}, {"use", "raw"}}, agent);
    ASSERT_EQ(r.at("code").as_int64(), 0) << i << " " << Msg(r);
  }
  ws::Hub().Disconnect(visitor);
  ws::Hub().Disconnect(agent);
}

TEST_P(ResourceActions, KnowledgeFilesAreAnnouncedAndOnlyTheyCanBeDeleted) {
  std::string data = "data:application/pdf;base64," + base64::Encode("%PDF-1.4 knowledge");
  auto r = Call(app::resources::ActionUploadFile, "resource.uploadFile",
                {{"use", "knowledge"}, {"name", "report.final.pdf"}, {"data", data}});
  ASSERT_EQ(r.at("code").as_int64(), 0) << Msg(r);
  const auto& row = r.at("data").as_object();
  std::string path(row.at("path").as_string());
  EXPECT_EQ(path.rfind("/uploads/knowledge/K", 0), 0u);
  EXPECT_EQ(path.substr(path.size() - std::string("-report.final.pdf").size()), "-report.final.pdf");
  EXPECT_EQ(row.at("mimeType").as_string(), "application/pdf");
  auto add = reports_.Next("knowledgeAdd");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->at("payload").at("path").as_string(), path);
  EXPECT_EQ(add->at("payload").at("exData").at("oriName").as_string(), "report.final.pdf");
  EXPECT_EQ(add->at("token").as_string(), config::Get()->PushToken);
  EXPECT_EQ(add->at("dialogId").as_string(), "");
  EXPECT_FALSE(add->contains("robotInfo"));

  auto doc = Call(app::resources::ActionUploadFile, "resource.uploadFile", {{"use", "doc"}, {"name", "a.txt"}, {"data", data}});
  ASSERT_EQ(doc.at("code").as_int64(), 0);
  uint32_t docId = static_cast<uint32_t>(doc.at("data").at("resourceId").as_int64());
  EXPECT_EQ(reports_.Pending(), 0u);  // only knowledge files are announced

  EXPECT_EQ(Call(app::resources::ActionUploadFile, "resource.uploadFile", {{"use", "doc"}, {"name", 5}}).at("code").as_int64(), 1);
  auto bad = Call(app::resources::ActionUploadFile, "resource.uploadFile", {{"use", "doc"}, {"name", "x"}, {"data", "nocomma"}});
  EXPECT_EQ(bad.at("code").as_int64(), 2);
  EXPECT_EQ(Msg(bad), "文件格式不正确");

  // The list of a scene.
  auto none = Call(app::resources::ActionFileList, "resource.fileList", {{"p", 1}});
  EXPECT_EQ(none.at("code").as_int64(), 1);
  EXPECT_EQ(Msg(none), "获取数据失败");
  auto list = Call(app::resources::ActionFileList, "resource.fileList", {{"use", "knowledge"}, {"p", 1}, {"limit", 500}});
  ASSERT_EQ(list.at("code").as_int64(), 0);
  EXPECT_EQ(list.at("data").at("count").as_int64(), 1);
  EXPECT_EQ(list.at("data").at("limit").as_int64(), 100);
  EXPECT_EQ(list.at("data").at("rows").as_array().size(), 1u);

  // Deleting: only knowledge files; a missing id is refused the same way.
  for (uint32_t id : {docId, 999999u}) {
    auto f = Call(app::resources::ActionDelFile, "resource.delFile", {{"resourceId", id}});
    EXPECT_EQ(f.at("code").as_int64(), 5);
    EXPECT_EQ(Msg(f), "暂无删除权限");
  }
  tables::Resources kept;
  ASSERT_TRUE(model::resources::Detail(docId, kept).ok());
  EXPECT_EQ(kept.ResourceId, docId);
  EXPECT_TRUE(fs::exists(data_ / kept.Path.substr(1)));

  uint32_t kid = static_cast<uint32_t>(row.at("resourceId").as_int64());
  auto del = Call(app::resources::ActionDelFile, "resource.delFile", {{"resourceId", kid}});
  EXPECT_EQ(del.at("code").as_int64(), 0) << Msg(del);
  EXPECT_FALSE(fs::exists(data_ / path.substr(1)));
  tables::Resources gone;
  ASSERT_TRUE(model::resources::Detail(kid, gone).ok());
  EXPECT_EQ(gone.ResourceId, 0u);
  auto rm = reports_.Next("knowledgeDel");
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->at("payload").at("path").as_string(), path);
  EXPECT_EQ(rm->at("payload").at("exData").at("oriName").as_string(), "report.final.pdf");

  // A knowledge file whose row cannot be stored is removed and never announced.
  DropResourcesTable();
  size_t files = CountFiles(data_);
  auto lost = Call(app::resources::ActionUploadFile, "resource.uploadFile",
                   {{"use", "knowledge"}, {"name", "lost.pdf"}, {"data", data}});
  EXPECT_EQ(lost.at("code").as_int64(), 3);
  EXPECT_EQ(Msg(lost), "保存数据出错");
  EXPECT_EQ(CountFiles(data_), files);
  EXPECT_EQ(reports_.Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ResourceActions, ::testing::Values(DbBackend::SQLite, DbBackend::MySQL),
                         testing::DbBackendName);

}  // namespace
}  // namespace kiv
