#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/envelope.h"
#include "tables/records.h"
#include "util/images/images.h"
#include "util/status.h"

// Uploaded files and their rows.
namespace kiv::model::resources {

// Inserts a resource (creation time now); an empty path is refused with "路径不能为空".
Status Add(tables::Resources& r);
// The row of an id; a missing row leaves out all-zero and is no error.
Status Detail(uint32_t id, tables::Resources& out);
// One page of a scene's rows, newest first: page.P and page.Limit in, Count and Rows out.
Status List(std::string_view scene, protocol::Page& page);
// Deletes the row, then its file (a failed removal is only logged).
Status Delete(const tables::Resources& r);

// Writes a file data URL ("data:application/pdf;base64,...") as uploaded under `name`: knowledge
// files below "/uploads/knowledge/", others below "/uploads/files/<date>/". A file over maxBytes
// (0: no bound) is refused before anything is written.
Result<images::Uploaded> Base64ToFile(const std::filesystem::path& dataRoot, std::string_view scene,
                                      std::string_view name, std::string_view dataUrl, size_t maxBytes = 0);

// The bounds of one picture as configured (size, pixel count).
images::ImageLimits PictureLimits();

// Downloads an image (PNG or JPEG) and stores it as a resource of the scene.
Result<tables::Resources> RemoteImageToResult(const std::string& url, std::string_view scene);

// The data directory uploads are written below.
std::filesystem::path DataRoot();

// A file name as uploaded, made safe to be part of a stored name: its last path component, without
// NUL or other control characters.
std::string SafeBaseName(std::string_view name);

}  // namespace kiv::model::resources
