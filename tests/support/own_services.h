// A MariaDB and a Redis of a test's own, in a directory of their own on free ports, which the test
// may stop, freeze and start again: storage faults are tried on real servers, never on the shared
// ones the other suites use.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

extern char** environ;

namespace kiv::testing {

using test::FreePort;

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline bool Until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class OwnMariaDb {
 public:
  OwnMariaDb(std::filesystem::path dir, int port) : dir_(std::move(dir)), port_(port) {}
  ~OwnMariaDb() { Stop(); }

  bool Install() {
    std::filesystem::create_directories(dir_);
    std::string cmd = "mariadb-install-db --no-defaults --datadir=" + (dir_ / "data").string() +
                      " --user=root --auth-root-authentication-method=socket --skip-test-db >" +
                      (dir_ / "install.log").string() + " 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  bool Start() {
    pid_ = Spawn({"mariadbd", "--no-defaults", "--datadir=" + (dir_ / "data").string(), "--socket=" + Socket(),
                  "--pid-file=" + (dir_ / "mysqld.pid").string(), "--port=" + std::to_string(port_),
                  "--bind-address=127.0.0.1", "--user=root", "--skip-name-resolve",
                  "--innodb-buffer-pool-size=32M", "--log-error=" + (dir_ / "error.log").string()});
    if (pid_ <= 0) return false;
    return Until([&] { return Client("select 1"); }, std::chrono::seconds(20));
  }

  // Installs, starts, and makes database `db` with user kiv / kivpass reaching it over TCP. A
  // second attempt on a fresh data directory and port follows a failed first one (seen once with
  // many tests starting servers at the same moment); the logs of a failure go to stderr.
  bool StartWithDatabase(const std::string& db) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_ / "data", ec);
        port_ = FreePort();
      }
      if (Install() && Start() &&
          Client("CREATE DATABASE " + db + " CHARACTER SET utf8mb4; CREATE USER 'kiv'@'127.0.0.1' IDENTIFIED BY 'kivpass'; GRANT ALL PRIVILEGES ON " +
                 db + ".* TO 'kiv'@'127.0.0.1';"))
        return true;
      for (const char* log : {"install.log", "error.log"}) {
        std::string cmd = "tail -n 20 " + (dir_ / log).string() + " >&2 2>/dev/null";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
      }
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // A frozen server accepts connections but answers nothing.
  void Freeze() { ::kill(pid_, SIGSTOP); }
  void Thaw() { ::kill(pid_, SIGCONT); }

  bool Client(const std::string& sql) const {
    std::string cmd = "mariadb --no-defaults --socket=" + Socket() + " -uroot -e \"" + sql + "\" >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  std::string Socket() const { return (dir_ / "mysqld.sock").string(); }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// With `persist`, every write is in an append-only file, so a stop and start keeps the keys (as a
// production Redis with persistence does); without, a restart empties it.
class OwnRedis {
 public:
  explicit OwnRedis(int port, bool persist = false) : port_(port), persist_(persist) {
    dir_ = std::filesystem::temp_directory_path() / ("kiv-own-redis-" + std::to_string(port));
    std::filesystem::create_directories(dir_);
  }
  ~OwnRedis() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool Start() {
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--dir", dir_.string(), "--logfile", (dir_ / "redis.log").string(),
                                     "--daemonize", "no"};
    if (persist_) {
      for (const char* a : {"--appendonly", "yes", "--appendfsync", "always"}) args.emplace_back(a);
    } else {
      for (const char* a : {"--appendonly", "no"}) args.emplace_back(a);
    }
    pid_ = Spawn(args);
    if (pid_ <= 0) return false;
    return Until([&] { return Accepts(port_); }, std::chrono::seconds(4));
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A frozen server accepts connections but answers nothing.
  void Freeze() { ::kill(pid_, SIGSTOP); }
  void Thaw() { ::kill(pid_, SIGCONT); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  bool persist_;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace kiv::testing
