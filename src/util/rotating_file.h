#pragma once
// A log file that rotates by size: the full file is renamed to name-<UTC time>.ext, a fresh one is
// opened, old files beyond the count or the age are removed and the rest gzip-compressed, on a
// background thread so that writers are not held up by compression.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/status.h"

namespace kiv {

class RotatingFile {
 public:
  struct Options {
    std::filesystem::path Path;
    uint64_t MaxBytes = 100ull << 20;
    int MaxBackups = 5;  // 0: keep all
    int MaxAgeDays = 30;  // 0: no age limit
    bool Compress = true;
  };

  explicit RotatingFile(Options opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status Write(std::string_view data);
  void Flush();
  // Waits until pending removal/compression work is done (tests, shutdown).
  void WaitIdle();

  // The backup name used for a rotation at `at` (exposed for tests).
  std::filesystem::path BackupName(std::chrono::system_clock::time_point at) const;

 private:
  Status OpenLocked();
  Status RotateLocked();
  void MillLoop();
  void Mill();

  Options opts_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool stopping_ = false;
  std::thread miller_;
};

}  // namespace kiv
