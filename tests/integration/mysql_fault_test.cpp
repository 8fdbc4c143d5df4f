// MariaDB stopped and started again under a running store holder. The test runs its own MariaDB
// (port KIV_TEST_SQL_FAULT_PORT, or a free one, in a directory of its own) so the shared server of
// the other suites is never stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "storage/log_capture.h"
#include "storage/sql/holder.h"
#include "tables/records.h"

extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;

// A port nothing listens on right now.
int FreePort() {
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
  OwnMariaDb(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {}
  ~OwnMariaDb() { Stop(); }

  bool Install() {
    fs::create_directories(dir_);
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
    return WaitFor([&] { return Client("select 1"); }, 20s);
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
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(MySQLFault, StatusFollowsTheServerAndTheWatchReconnects) {
  if (!std::getenv("KIV_TEST_MYSQL_HOST")) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
  const char* p = std::getenv("KIV_TEST_SQL_FAULT_PORT");
  int port = p ? std::atoi(p) : FreePort();
  fs::path dir = fs::temp_directory_path() / ("kiv-mysql-fault-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    OwnMariaDb db(dir / "mysql", port);
    ASSERT_TRUE(db.Install()) << "mariadb-install-db failed";
    ASSERT_TRUE(db.Start()) << "mariadbd did not start";
    ASSERT_TRUE(db.Client("CREATE DATABASE kiv_fault CHARACTER SET utf8mb4; "
                          "CREATE USER 'kiv'@'127.0.0.1' IDENTIFIED BY 'kivpass'; "
                          "GRANT ALL PRIVILEGES ON kiv_fault.* TO 'kiv'@'127.0.0.1';"));

    testing::LogCapture logs(dir / "run.log");
    sql::DbConfig cfg;
    cfg.enable = 1;
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.user = "kiv";
    cfg.password = "kivpass";
    cfg.database = "kiv_fault";
    cfg.heartBeatTime = 200ms;
    sql::ConnectDB(cfg, tables::AllTables());
    ASSERT_TRUE(sql::CanIUseMySQL().ok()) << sql::CanIUseMySQL().message();
    tables::Users u;
    u.Nickname = "持久";
    ASSERT_TRUE(sql::Insert(u).ok());
    EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysOK);

    db.Stop();
    // The next operation fails with its own error; the watch notices, logs, and its reconnection fails.
    tables::Users miss;
    EXPECT_FALSE(sql::DB().Model<tables::Users>().First(miss).status.ok());
    ASSERT_TRUE(WaitFor([&] { return logs.Contains("MySQL状态异常") && logs.Contains("连接MySQL数据库失败"); }, 10s))
        << logs.Text();
    (void)sql::Use();
    EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysMySQLError);

    ASSERT_TRUE(db.Start());
    ASSERT_TRUE(WaitFor([] { return sql::CanIUseMySQL().ok(); }, 10s));
    (void)sql::Use();
    EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysOK);
    tables::Users back;
    auto r = sql::DB().Model<tables::Users>().Where("uid = ?", u.Uid).First(back);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(back.Nickname, "持久");
    sql::ResetHolder();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv
