// The resources model on both relational backends, and the file writer and remote download.
#include "model/resources/resources.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "support/holder_db.h"
#include "support/one_shot_server.h"
#include "util/base64.h"

#include "support/png.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::DbBackend;

// Creates a fresh directory and points the process-wide configuration at it, so what the model
// writes lands there. mkdtemp fills in the XXXXXX in place, which is why the template is kept in a
// mutable string. The caller owns the directory and has to remove it.
fs::path MakeDataDir() {
  std::string tmpl = (fs::temp_directory_path() / "kiv-res-XXXXXX").string();
  fs::path p = mkdtemp(tmpl.data());
  auto c = config::Defaults();
  c.AbsDataPath = p.string();
  c.DataPath = p.string();
  config::Set(c);
  return p;
}

using test::CountFiles;

using test::Png;

// Gives a test its own data directory and its own database on the backend named by the parameter.
// The directory is made before the database is opened, because gtest runs TearDown even after a
// skip or a failure in SetUp.
class ResourcesModel : public ::testing::TestWithParam<DbBackend> {
 protected:
  void SetUp() override {
    data_ = MakeDataDir();
    std::string skip;
    // Two outcomes hide behind a false result: with a text in skip the test is skipped and shows
    // it, without one it fails.
    if (!db_.Open(GetParam(), "kiv_test_files", &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL();
    }
  }
  void TearDown() override {
    db_.Close();
    fs::remove_all(data_);
  }
  testing::HolderDb db_;
  fs::path data_;
};

TEST_P(ResourcesModel, AddDetailListDelete) {
  tables::Resources empty;
  EXPECT_EQ(model::resources::Add(empty).message(), "路径不能为空");

  std::vector<uint32_t> ids;
  // The seven even numbers from 0 to 12 end up under the default scene and the six odd ones under
  // "knowledge"; the paging checks below count on that split.
  for (int i = 0; i < 13; ++i) {
    tables::Resources r;
    r.Scenes = i % 2 ? "knowledge" : "";  // an empty scene takes the column default
    r.Path = "/uploads/x" + std::to_string(i);
    r.MimeType = "text/plain";
    r.ExtData.text = R"({"n":)" + std::to_string(i) + "}";
    ASSERT_TRUE(model::resources::Add(r).ok());
    // Add writes the new key and the creation time back into the object it was given, so later
    // steps can use r and k without reading them again.
    EXPECT_NE(r.ResourceId, 0u);
    EXPECT_GT(r.CreatedAt, 1600000000);
    ids.push_back(r.ResourceId);
  }

  tables::Resources got;
  ASSERT_TRUE(model::resources::Detail(ids[0], got).ok());
  EXPECT_EQ(got.Scenes, "avatar");
  EXPECT_EQ(got.Path, "/uploads/x0");
  // An unknown key is not an error. got still holds the first row at this point, so the two checks
  // after it show that Detail clears the object instead of leaving old values in it.
  ASSERT_TRUE(model::resources::Detail(999999, got).ok());
  EXPECT_EQ(got.ResourceId, 0u);
  EXPECT_TRUE(got.Path.empty());

  // P and Limit go in, Count and Rows come out of the same object. Seven rows at four per page
  // give 4 and then 3, from ids[12] down to ids[0], and Count stays the total of the scene, not of
  // the page.
  protocol::Page page;
  page.P = 1;
  page.Limit = 4;
  ASSERT_TRUE(model::resources::List("avatar", page).ok());
  EXPECT_EQ(page.Count, 7);
  auto rows = json::Parse(page.Rows.text).value.as_array();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("resourceId").as_int64(), ids[12]);  // newest first
  page.P = 2;
  ASSERT_TRUE(model::resources::List("avatar", page).ok());
  rows = json::Parse(page.Rows.text).value.as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].at("resourceId").as_int64(), ids[0]);
  page.P = 1;
  ASSERT_TRUE(model::resources::List("none", page).ok());
  EXPECT_EQ(page.Count, 0);

  // Delete removes the row, then the file.
  fs::create_directories(data_ / "uploads" / "knowledge");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before Delete looks for it.
  std::ofstream(data_ / "uploads" / "knowledge" / "K0000-a.txt") << "a";
  tables::Resources k;
  k.Scenes = "knowledge";
  k.Path = "/uploads/knowledge/K0000-a.txt";
  ASSERT_TRUE(model::resources::Add(k).ok());
  EXPECT_EQ(model::resources::Delete(tables::Resources{}).message(), "请指定资源ID");
  ASSERT_TRUE(model::resources::Delete(k).ok());
  EXPECT_FALSE(fs::exists(data_ / "uploads" / "knowledge" / "K0000-a.txt"));
  ASSERT_TRUE(model::resources::Detail(k.ResourceId, got).ok());
  EXPECT_EQ(got.ResourceId, 0u);

  // A missing file is no failure; a stored path leading outside the data directory is not followed.
  std::ofstream(data_.parent_path() / (data_.filename().string() + "-outside.txt")) << "keep";
  tables::Resources bad;
  // For a data directory /tmp/kiv-res-ab the path is /../kiv-res-ab-outside.txt, which from there
  // leads to the sibling file just written. Delete still reports success for the row, but the file
  // has to survive.
  bad.Path = "/../" + data_.filename().string() + "-outside.txt";
  ASSERT_TRUE(model::resources::Add(bad).ok());
  EXPECT_TRUE(model::resources::Delete(bad).ok());
  EXPECT_TRUE(fs::exists(data_.parent_path() / (data_.filename().string() + "-outside.txt")));
  // The file lies beside the data directory, so TearDown would not take it away.
  fs::remove(data_.parent_path() / (data_.filename().string() + "-outside.txt"));
}

TEST_P(ResourcesModel, RemoteImageToResult) {
  const std::string png = Png(30, 20);
  // Other paths answer with status 200 and HTML, so the refusal of /page further down can't come
  // from the status code.
  testing::CannedHttpServer srv([&](const std::string& path) {
    if (path == "/a.png") return testing::CannedHttpServer::Reply(200, "image/png", png);
    return testing::CannedHttpServer::Reply(200, "text/html", "<html>no</html>");
  });
  auto r = model::resources::RemoteImageToResult(srv.Url("/a.png"), "avatar");
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_NE(r.value.ResourceId, 0u);
  EXPECT_EQ(r.value.MimeType, "image/png");
  EXPECT_EQ(r.value.Scenes, "avatar");
  // The stored path begins with a slash, and joining an absolute path would discard data_;
  // dropping the first character keeps the lookup inside it.
  EXPECT_TRUE(fs::exists(data_ / r.value.Path.substr(1)));
  auto ext = json::Parse(r.value.ExtData.text).value.as_object();
  EXPECT_EQ(ext.at("width").as_int64(), 30);
  EXPECT_EQ(ext.at("thumbnails").as_array().size(), 1u);
  tables::Resources stored;
  ASSERT_TRUE(model::resources::Detail(r.value.ResourceId, stored).ok());
  EXPECT_EQ(stored.Path, r.value.Path);

  // Taken after the successful download, so an equal count at the end shows that neither failed
  // download left a file behind.
  size_t before = CountFiles(data_);
  auto page = model::resources::RemoteImageToResult(srv.Url("/page"), "avatar");
  EXPECT_EQ(page.status.message(), "图片格式不正确");
  auto gone = model::resources::RemoteImageToResult("http://127.0.0.1:1/x.png", "avatar");
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(CountFiles(data_), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, ResourcesModel, ::testing::Values(DbBackend::SQLite, DbBackend::MySQL),
                         testing::DbBackendName);

// The file writer needs no database.
class FileUpload : public ::testing::Test {
 protected:
  void SetUp() override { data_ = MakeDataDir(); }
  void TearDown() override { fs::remove_all(data_); }
  fs::path data_;
};

// The scene decides the naming. "knowledge" keeps a cleaned form of the client's name behind a
// random prefix, while the other scenes use a dated directory and a random name alone. The MIME
// type comes from the data URL, so even c.tar.gz is reported as a PDF here.
TEST_F(FileUpload, NamesAndPlaces) {
  const std::string body = "%PDF-1.7 report";
  const std::string url = "data:application/pdf;base64," + base64::Encode(body);
  struct Case {
    const char* scene;
    std::string name;
    std::string wantDir;    // "" = dated files dir
    std::string wantStem;   // after the random part; "" = only the random part
    std::string wantExt;
  };
  // Directory parts are cut at both kinds of slash and only the last dot splits off the extension:
  // report.final.pdf gives report.final and .pdf. The name with control characters needs its
  // explicit length of 14, since the embedded zero would otherwise end it after "bad".
  const Case cases[] = {
      {"knowledge", "report.final.pdf", "/uploads/knowledge/", "-report.final", ".pdf"},
      {"knowledge", "README", "/uploads/knowledge/", "-README", ""},
      {"knowledge", "../../etc/x.pdf", "/uploads/knowledge/", "-x", ".pdf"},
      {"knowledge", "..\\..\\win.pdf", "/uploads/knowledge/", "-win", ".pdf"},
      {"knowledge", std::string("bad\0\n\x01name.txt", 14), "/uploads/knowledge/", "-badname", ".txt"},
      {"doc", "report.final.pdf", "", "", ".pdf"},
      {"doc", "noext", "", "", ""},
      {"", "a/b/c.tar.gz", "", "", ".gz"},
  };
  for (const auto& c : cases) {
    auto r = model::resources::Base64ToFile(data_, c.scene, c.name, url);
    ASSERT_TRUE(r.ok()) << c.name << r.status.message();
    const auto& up = r.value;
    EXPECT_EQ(up.MimeType, "application/pdf");
    std::string stored(up.Ext.at("name").as_string());
    std::string rel(up.Ext.at("relative").as_string());
    if (!c.wantDir.empty()) {
      EXPECT_EQ(rel, c.wantDir);
      // The prefix is K and four hex digits, so K1A2F-report.final leaves -report.final from
      // position 5. The size check comes first because substr throws when the position is past the
      // end.
      ASSERT_GE(stored.size(), 5u);
      EXPECT_EQ(stored[0], 'K');
      EXPECT_EQ(stored.substr(1, 4).find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
      EXPECT_EQ(stored.substr(5), c.wantStem) << c.name;
    } else {
      EXPECT_EQ(rel.rfind("/uploads/files/", 0), 0u);
      // The date depends on the day of the run, so only the length is compared; it holds only if
      // month and day are padded to two digits.
      EXPECT_EQ(rel.size(), std::string("/uploads/files/2024/03/15/").size());
      EXPECT_EQ(stored.size(), 12u);
    }
    EXPECT_EQ(up.Ext.at("ext").as_string(), c.wantExt) << c.name;
    EXPECT_EQ(up.Ext.at("size").as_int64(), static_cast<int64_t>(body.size()));
    // The original name is reported back exactly as sent, with its slashes and control characters;
    // only the stored name is cleaned.
    EXPECT_EQ(up.Ext.at("oriName").as_string(), c.name);
    EXPECT_EQ(up.Path, rel + stored + c.wantExt);
    fs::path file = data_ / up.Path.substr(1);
    ASSERT_TRUE(fs::exists(file)) << file;
    // Nothing lands outside the upload tree.
    EXPECT_EQ(fs::canonical(file).string().rfind(fs::canonical(data_ / "uploads").string(), 0), 0u);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);
  }
}

TEST_F(FileUpload, MalformedDataIsRefused) {
  struct Case {
    std::string data;
    std::string want;
  };
  // The rows break the text at successive points: no comma, no semicolon before the comma, no type
  // before the semicolon (with and without "data:"), and a payload that does not decode.
  const Case cases[] = {
      {"data:text/plain;base64", "文件格式不正确"},
      {"data:text/plain," + base64::Encode("x"), "文件格式错误"},
      {"data:;base64," + base64::Encode("x"), "获取文件MIME类型失败"},
      {";base64," + base64::Encode("x"), "获取文件MIME类型失败"},
      {"data:text/plain;base64,@@@", "文件已损坏"},
  };
  for (const auto& c : cases) {
    auto r = model::resources::Base64ToFile(data_, "doc", "a.txt", c.data);
    EXPECT_EQ(r.status.message(), c.want) << c.data;
  }
  EXPECT_EQ(CountFiles(data_), 0u);
  // Over the size bound: refused before anything is written, exactly at it: stored.
  const size_t bound = 1 << 20;
  auto big = model::resources::Base64ToFile(data_, "doc", "a.bin",
                                            "data:application/octet-stream;base64," + base64::Encode(std::string(bound + 1, 'x')), bound);
  EXPECT_EQ(big.status.message(), "文件不能超过1MB");
  EXPECT_EQ(CountFiles(data_), 0u);
  // The bound counts decoded bytes: 1048576 of them take 1398104 characters in base64, well over
  // the bound, and are still accepted.
  auto full = model::resources::Base64ToFile(data_, "doc", "a.bin",
                                             "data:application/octet-stream;base64," + base64::Encode(std::string(bound, 'x')), bound);
  EXPECT_TRUE(full.ok()) << full.status.message();
  fs::remove_all(data_ / "uploads");
  // The type text is not examined further; the decoder ignores nothing after the comma.
  auto ok = model::resources::Base64ToFile(data_, "doc", "a.bin", "text/x;whatever," + base64::Encode("x"));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.MimeType, "text/x");
}

}  // namespace
}  // namespace kiv
