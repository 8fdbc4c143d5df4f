// The pid file, the daemon start, and stopping a running server.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cmd/internal.h"
#include "config/config.h"
#include "util/log.h"

extern char** environ;

namespace kiv::cmd {

std::string PidFile() { return config::GetDataPath(".pid"); }

Status WritePidFile(pid_t pid) {
  std::string path = PidFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string text = std::to_string(pid);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return Status::Error(why);
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  return Status::Ok();
}

void UpdatePidFile(pid_t pid) {
  log::PrintCyan(fmt::format("Server daemon started at port {} PID - {} \n", config::Get()->Port, pid));
  Status s = WritePidFile(pid);
  if (!s.ok()) {
    log::PrintRed(fmt::format("写入pid失败 {}", s.message()));
    std::exit(1);
  }
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == EPERM;
  // A zombie has ended already; it only waits for its parent to collect it.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

Result<pid_t> HasRunning() {
  std::ifstream in(PidFile());
  if (!in) return Status::Error(fmt::format("open {}: {}", PidFile(), std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  pid_t pid = 0;
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used == text.size()) pid = static_cast<pid_t>(v);
  } catch (...) {
    pid = 0;
  }
  if (pid <= 0) return {Status::Error("os: process not found"), 0};
  if (!ProcessAlive(pid)) return {Status::Error("os: process already finished"), pid};
  return pid;
}

bool StopProcess(pid_t pid, int waitMillis) {
  if (::kill(pid, SIGTERM) != 0 && errno == ESRCH) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  return false;
}

int RunStop() {
  auto r = HasRunning();
  if (!r.ok() || r.value <= 0) {
    std::cout << "Process not running" << std::endl;
    return 0;
  }
  // SIGTERM first so the server saves its live dialogs; SIGKILL only if it does not end in time.
  if (::kill(r.value, 0) != 0 && errno == EPERM) {
    std::cout << "kill: " << std::strerror(errno);  // not ours to stop; reported like a failed kill
  } else {
    StopProcess(r.value, 10000);
  }
  std::cout << "Stop PID " << r.value << std::endl;
  return 0;
}

int RunDaemon(const std::string& dir) {
  auto running = HasRunning();
  if (running.ok() && running.value > 0) {
    log::PrintCyan(fmt::format("程序运行中，请不要重复执行 PID - {}", running.value));
    return 0;
  }
  auto& flags = CommandLine();
  std::string exe = dir + "/" + flags.runApp;
  std::string c = "-c";
  std::vector<char*> argv{exe.data(), c.data(), flags.configFile.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so that closing the terminal does not end the server.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log::PrintRed(fmt::format("启动失败 fork/exec {}: {}", exe, std::strerror(rc)));
    return 1;
  }
  UpdatePidFile(pid);
  return 0;
}

}  // namespace kiv::cmd
