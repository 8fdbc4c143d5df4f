#pragma once
// A MariaDB server of the test's own, in a directory of its own, that the test may stop and start
// again (the shared server of the other suites is never stopped).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/log_capture.h"

extern char** environ;

namespace kiv::testing {

// A port nothing listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 13307;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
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
    std::vector<std::string> args = {"mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + (dir_ / "data").string(),
                                     "--socket=" + Socket(),
                                     "--pid-file=" + (dir_ / "mysqld.pid").string(),
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--user=root",
                                     "--skip-name-resolve",
                                     "--innodb-buffer-pool-size=32M",
                                     "--log-error=" + (dir_ / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "mariadbd", nullptr, nullptr, argv.data(), environ) != 0) return false;
    return WaitFor([&] { return Client("select 1"); }, std::chrono::seconds(20));
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  bool Client(const std::string& sql) const {
    std::string cmd = "mariadb --no-defaults --socket=" + Socket() + " -uroot -e \"" + sql + "\" >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  std::string Socket() const { return (dir_ / "mysqld.sock").string(); }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace kiv::testing
