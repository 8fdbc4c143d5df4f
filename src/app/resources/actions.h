#pragma once

namespace kiv::ws {
class Context;
}

namespace kiv::app::resources {

void ActionUploadImg(ws::Context& c);   // "resource.uploadImg"
void ActionUploadFile(ws::Context& c);  // "resource.uploadFile"
void ActionFileList(ws::Context& c);    // "resource.fileList"
void ActionDelFile(ws::Context& c);     // "resource.delFile"

}  // namespace kiv::app::resources
