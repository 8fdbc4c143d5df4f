#include "app/resources/actions.h"

#include <chrono>

#include "config/config.h"
#include "model/resources/resources.h"
#include "push/service.h"
#include "util/log.h"
#include "ws/context.h"

namespace kiv::app::resources {

using namespace model::resources;

namespace {

// The file-upload request.
struct FileInfo {
  std::string Use;
  std::string Name;
  std::string Data;
  KIV_FIELDS(FileInfo,
             KIV_FIELD(Use, "use"),
             KIV_FIELD(Name, "name"),
             KIV_FIELD(Data, "data"))
};

tables::Resources Row(const images::Uploaded& up, std::string scene) {
  tables::Resources r;
  r.Path = up.Path;
  r.Scenes = std::move(scene);
  r.MimeType = up.MimeType;
  r.ExtData = json::ToRaw(up.Ext);
  return r;
}

void AnnounceKnowledge(std::string_view event, const std::string& path, boost::json::value exData) {
  json::H payload;
  payload["path"] = path;
  payload["exData"] = std::move(exData);
  push::Enqueue(push::BackOfficeRequest(event, std::move(payload)));
}

}  // namespace

void ActionUploadImg(ws::Context& c) {
  const auto& limits = config::Get()->Limits;
  // Visitors are strangers: their pictures are rationed per connection.
  if (c.client.BindingKind() == ws::Binding::Visitor &&
      !c.client.TakeUploadSlot(std::chrono::system_clock::now(), limits.VisitorUploadsPerMinute))
    return c.SendCode(4, "上传太频繁，请稍后再试");
  std::string scene = c.Get("use");
  auto root = DataRoot();
  auto up = images::Base64StringToFile(root, c.Get("data"), scene, PictureLimits());
  if (!up.ok()) return c.SendCode(1, up.status);
  auto r = Row(up.value, scene);
  if (!Add(r).ok()) {
    // A refused row leaves no orphan file behind.
    images::RemoveUploaded(root, up.value);
    return c.SendCode(2, "保存数据出错");
  }
  c.Send(r);
}

void ActionUploadFile(ws::Context& c) {
  FileInfo info;
  if (Status st = c.BindingJson(info); !st.ok()) return c.SendCode(1, st.message());
  auto root = DataRoot();
  auto up = Base64ToFile(root, info.Use, info.Name, info.Data, size_t(config::Get()->Limits.MaxFileBytes));
  if (!up.ok()) return c.SendCode(2, up.status.message());
  auto r = Row(up.value, info.Use);
  if (!Add(r).ok()) {
    images::RemoveUploaded(root, up.value);
    return c.SendCode(3, "保存数据出错");
  }
  // Announced once the row exists, so the push server never hears of a file that was refused.
  if (info.Use == "knowledge") AnnounceKnowledge("knowledgeAdd", r.Path, json::ToValue(up.value.Ext));
  c.Send(r);
}

void ActionFileList(ws::Context& c) {
  std::string scene = c.Get("use");
  if (scene.empty()) return c.SendCode(1, "获取数据失败");
  protocol::Page page = c.GetPage(100);
  if (!List(scene, page).ok()) return c.SendCode(3, "获取数据失败");
  c.Send(page);
}

void ActionDelFile(ws::Context& c) {
  tables::Resources r;
  if (Status st = Detail(static_cast<uint32_t>(c.GetId("resourceId")), r); !st.ok())
    return c.SendCode(1, st.message());
  if (r.ResourceId == 0 || r.Scenes != "knowledge") return c.SendCode(5, "暂无删除权限");
  if (Status st = Delete(r); !st.ok()) {
    log::Errorf("删除文件失败:{}", st.message());
    return c.SendCode(7, st.message());
  }
  boost::json::value ext;
  if (!r.ExtData.empty()) {
    auto parsed = json::Parse(r.ExtData.text);
    if (parsed.ok()) ext = std::move(parsed.value);
  }
  AnnounceKnowledge("knowledgeDel", r.Path, std::move(ext));
  c.SendOk();
}

}  // namespace kiv::app::resources
