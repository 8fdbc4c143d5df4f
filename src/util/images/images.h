#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/status.h"

// Stored images and files of the upload tree: decoding of data URLs, header-only dimension reads,
// thumbnails, and the writer every upload goes through.
namespace kiv::images {

struct ImageDim {
  int Width = 0;
  int Height = 0;
};

// Width and height from the header of an image of the format its extension names (".jpg", ".jpeg",
// ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp", any case); other extensions: "unknown file type".
Result<ImageDim> DecodeImageWidthHeight(std::string_view bytes, std::string_view ext);

// Resizes the image file src with a Lanczos3 kernel to width x height (width 0: keeps the aspect
// ratio) and saves it to dst in the format of dst's extension.
Status Resize(const std::filesystem::path& src, const std::filesystem::path& dst, int width, int height);

// Scenes accepted for images.
bool IsImageScene(std::string_view scene);
// Thumbnail sizes of a scene (size key -> dimensions), in key order; empty for most scenes.
std::vector<std::pair<std::string, ImageDim>> ThumbnailSizes(std::string_view scene);

// What the writers return: the URL path below the server root, the MIME type and the extra data.
struct Uploaded {
  std::string Path;
  std::string MimeType;
  json::H Ext;
};

// Bounds of one picture, checked before anything is written or decoded (0: none).
struct ImageLimits {
  size_t maxBytes = 0;     // the decoded file
  int64_t maxPixels = 0;   // width x height, read from the header
};

// Writes an image data URL ("data:image/png;base64,...") below <dataRoot>/uploads/images/<date>/ with
// thumbnails for the scenes that have them. A refused image leaves nothing on disk.
Result<Uploaded> Base64StringToFile(const std::filesystem::path& dataRoot, std::string_view dataUrl,
                                    std::string_view scene, const ImageLimits& limits = {});

// Creates <dataRoot><relDir> (0755) and writes <name> in it (0666, flushed to disk) with the
// uploads' messages on failure.
Status WriteUploadFile(const std::filesystem::path& dataRoot, std::string_view relDir,
                       std::string_view name, std::string_view bytes);

// Removes an upload's file and its thumbnails (used when a later step refuses it).
void RemoveUploaded(const std::filesystem::path& dataRoot, const Uploaded& up);

// The disk path of a URL path below the data directory ("/uploads/x.png" -> <dataRoot>/uploads/x.png).
std::filesystem::path DiskPath(const std::filesystem::path& dataRoot, std::string_view urlPath);

}  // namespace kiv::images
