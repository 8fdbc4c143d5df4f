#pragma once
// Sends the process log to a file of the test and reads it back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "util/log.h"

namespace kiv::testing {

class LogCapture {
 public:
  explicit LogCapture(std::filesystem::path file) : file_(std::move(file)) {
    log::Options o;
    o.LogFile = file_.string();
    o.Compress = false;
    log::Configure(o);
  }
  ~LogCapture() { log::Configure({}); }

  std::string Text() const {
    log::Flush();
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  std::filesystem::path file_;
};

// Polls cond until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace kiv::testing
