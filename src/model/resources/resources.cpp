/*
 * Stores uploaded files below the data directory and keeps a database row for each registered one.
 * The order of steps favours the rows: a downloaded picture is written before its row is inserted,
 * and a delete removes the row before the file, so a failure halfway can leave a stray file but
 * not a row pointing at nothing. Uploads arrive as data URLs, and a downloaded picture is turned
 * into one too, so that it passes through the image writer with the configured limits.
 * Base64ToFile only writes the file; adding the row is left to its caller.
 */
#include "model/resources/resources.h"

#include <cctype>
#include <ctime>
#include <system_error>

#include "config/config.h"
#include "storage/sql/query.h"
#include "util/base64.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/mime.h"
#include "util/random.h"
#include "util/time.h"

namespace kiv::model::resources {
namespace fs = std::filesystem;

fs::path DataRoot() { return fs::path(config::Get()->AbsDataPath); }

Status Add(tables::Resources& r) {
  if (r.Path.empty()) return Status::Error("路径不能为空");
  r.CreatedAt = static_cast<int32_t>(std::time(nullptr));
  return sql::DB().Insert(r);
}

Status Detail(uint32_t id, tables::Resources& out) {
  // Cleared first because a missing row is reported in the result's value, which is dropped here;
  // old contents of `out` would otherwise look like a found row.
  out = {};
  auto r = sql::DB().Table("resources", "").Where("resource_id = ?", id).First(out);
  return r.status;
}

Status List(std::string_view scene, protocol::Page& page) {
  auto q = sql::DB().Table("resources", "");
  q.Where("scenes = ?", std::string(scene));
  // Counted before Paginate narrows the query, so Count covers the whole scene and not just this
  // page.
  auto count = q.Count();
  if (!count.ok()) {
    log::Errorf("获取分页数据失败:{}", count.status.message());
    return count.status;
  }
  page.Count = count.value;
  std::vector<tables::Resources> rows;
  Status st = q.Order("resource_id DESC").Paginate(page.P, page.Limit).Find(rows);
  if (!st.ok()) {
    log::Errorf("获取数据失败:{}", st.message());
    return st;
  }
  page.SetRows(rows);
  return Status::Ok();
}

Status Delete(const tables::Resources& r) {
  if (r.ResourceId == 0) return Status::Error("请指定资源ID");
  if (Status st = sql::DB().Delete(r); !st.ok()) return st;
  // Stored paths are our own, but a row edited by hand must still not name a file outside the
  // data directory.
  fs::path rel = fs::path(r.Path).relative_path();
  // Stored paths start with a slash; relative_path turns "/uploads/files/x.pdf" into
  // "uploads/files/x.pdf", without which joining would discard the data directory. An empty path
  // would name that directory itself. Only a whole ".." component is refused, so a name such as
  // "a..b" passes.
  bool inside = !rel.empty();
  for (const auto& part : rel)
    if (part == "..") inside = false;
  if (!inside) {
    log::Errorf("删除文件失败:{}", "路径不正确 " + r.Path);
    // The row is already gone, so the delete counts as done.
    return Status::Ok();
  }
  std::error_code ec;
  // remove returns false without setting an error when the file does not exist, hence the two
  // messages.
  if (!fs::remove(DataRoot() / rel, ec) || ec)
    log::Errorf("删除文件失败:{}", ec ? ec.message() : "文件不存在 " + r.Path);
  return Status::Ok();
}

std::string SafeBaseName(std::string_view name) {
  // Both separators count, as a client may send a Windows path: "C:\docs\a.pdf" gives "a.pdf". A
  // name ending in a separator gives an empty result.
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (char c : name) {
    // Compared as unsigned, since the bytes of UTF-8 names are negative where char is signed and
    // would be dropped as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
  }
  return out;
}

Result<images::Uploaded> Base64ToFile(const fs::path& dataRoot, std::string_view scene,
                                      std::string_view name, std::string_view dataUrl, size_t maxBytes) {
  auto comma = dataUrl.find(',');
  if (comma == std::string_view::npos) return {Status::Error("文件格式不正确"), {}};
  std::string_view head = dataUrl.substr(0, comma);
  auto semi = head.find(';');
  if (semi == std::string_view::npos) return {Status::Error("文件格式错误"), {}};
  // For "data:application/pdf;base64,..." this leaves "application/pdf".
  std::string_view type = head.substr(0, semi);
  if (type.substr(0, 5) == "data:") type.remove_prefix(5);
  if (type.empty()) return {Status::Error("获取文件MIME类型失败"), {}};

  std::string base = SafeBaseName(name);
  // The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz", a name without
  // a dot gives none.
  std::string ext;
  if (auto dot = base.rfind('.'); dot != std::string::npos) ext = base.substr(dot);

  std::string_view encoded = dataUrl.substr(comma + 1);
  auto sizeText = [&] { return "文件不能超过" + std::to_string(maxBytes / (1 << 20)) + "MB"; };
  // Refuses clearly oversized input before memory is spent on decoding. Four characters carry
  // three bytes, and the slack of 3 leaves padding to the exact check below: with maxBytes = 10,
  // 16 characters (12) go on and 20 characters (15) are refused.
  if (maxBytes > 0 && encoded.size() / 4 * 3 > maxBytes + 3) return {Status::Error(sizeText()), {}};
  std::string derr;
  auto bytes = base64::Decode(encoded, &derr);
  if (!bytes) {
    log::Errorf("文件已损坏:{}", derr);
    return {Status::Error("文件已损坏"), {}};
  }
  if (maxBytes > 0 && bytes->size() > maxBytes) return {Status::Error(sizeText()), {}};

  std::string dir, stored;
  if (scene == "knowledge") {
    dir = "/uploads/knowledge/";
    std::string tag = GetRandomString(4);
    for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Knowledge files stay recognisable by name: "report.pdf" with the tag "a1b2" is stored as
    // "KA1B2-report.pdf". Other files get a random name and keep only their extension.
    stored = "K" + tag + "-" + base.substr(0, base.size() - ext.size());
  } else {
    dir = GetFilenamePath("/uploads/files/");
    stored = GetRandomString(12);
  }
  if (Status st = images::WriteUploadFile(dataRoot, dir, stored + ext, *bytes); !st.ok()) return {st, {}};

  images::Uploaded up;
  up.Path = dir + stored + ext;
  up.MimeType = std::string(type);
  up.Ext["ext"] = ext;
  up.Ext["name"] = stored;
  up.Ext["size"] = static_cast<int64_t>(bytes->size());
  up.Ext["oriName"] = std::string(name);
  up.Ext["relative"] = dir;
  return {Status::Ok(), std::move(up)};
}

images::ImageLimits PictureLimits() {
  const auto& l = config::Get()->Limits;
  return {size_t(l.MaxPictureBytes), l.MaxPicturePixels};
}

Result<tables::Resources> RemoteImageToResult(const std::string& url, std::string_view scene) {
  auto resp = httpc::Get(url, std::chrono::seconds(30));
  if (!resp.ok()) return {resp.status, {}};
  const std::string& body = resp.value.body;
  // The type is taken from the bytes themselves, not from what the server declared.
  std::string type = mime::Sniff(body);
  std::string dataUrl;
  if (type == "image/png")
    dataUrl = "data:image/png;base64," + base64::Encode(body);
  else if (type == "image/jpeg")
    dataUrl = "data:image/jpeg;base64," + base64::Encode(body);
  // Held in a variable so that the clean-up below removes from the same directory the file was
  // written to.
  fs::path root = DataRoot();
  auto up = images::Base64StringToFile(root, dataUrl, scene, PictureLimits());
  if (!up.ok()) return {up.status, {}};
  tables::Resources r;
  r.MimeType = type;
  r.Path = up.value.Path;
  r.Scenes = std::string(scene);
  r.ExtData = json::ToRaw(up.value.Ext);
  if (Status st = Add(r); !st.ok()) {
    // Without its row nothing would refer to the file any more.
    images::RemoveUploaded(root, up.value);
    return {st, {}};
  }
  return {Status::Ok(), std::move(r)};
}

}  // namespace kiv::model::resources
