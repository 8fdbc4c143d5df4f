// MariaDB stopped and started again under a running store holder. The test runs its own MariaDB
// (port KIV_TEST_SQL_FAULT_PORT, or a free one, in a directory of its own) so the shared server of
// the other suites is never stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "support/own_services.h"
#include "storage/log_capture.h"
#include "storage/sql/holder.h"
#include "tables/records.h"
#include "support/free_port.h"

extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;
using kiv::test::FreePort;
using kiv::testing::OwnMariaDb;

TEST(MySQLFault, StatusFollowsTheServerAndTheWatchReconnects) {
  // The variable only switches the test on; its value is not used, because the server is the
  // test's own.
  if (!std::getenv("KIV_TEST_MYSQL_HOST")) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
  const char* p = std::getenv("KIV_TEST_SQL_FAULT_PORT");
  int port = p ? std::atoi(p) : FreePort();
  // The process id keeps simultaneous runs apart, and the removal clears what an earlier run with
  // the same id may have left.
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
    // The short heartbeat lets the watch meet the outage, and later the recovery, well within the
    // ten-second waits.
    cfg.heartBeatTime = 200ms;
    sql::ConnectDB(cfg, tables::AllTables());
    ASSERT_TRUE(sql::CanIUseMySQL().ok()) << sql::CanIUseMySQL().message();
    // This row is written before the outage and looked up by its Uid after it.
    tables::Users u;
    u.Nickname = "持久";
    ASSERT_TRUE(sql::Insert(u).ok());
    EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysOK);

    db.Stop();
    // The next operation fails with its own error; the watch notices, logs, and its reconnection fails.
    tables::Users miss;
    EXPECT_FALSE(sql::DB().Model<tables::Users>().First(miss).status.ok());
    // Both lines are required: the first reports the bad state, the second the failed attempt to
    // connect again.
    ASSERT_TRUE(WaitFor([&] { return logs.Contains("MySQL状态异常") && logs.Contains("连接MySQL数据库失败"); }, 10s))
        << logs.Text();
    (void)sql::Use();
    // Here and after the restart, the status is read straight after a call to Use(); keep the two
    // together.
    EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysMySQLError);

    ASSERT_TRUE(db.Start());
    // The test does not call ConnectDB again, so the connection has to come back through the
    // holder itself.
    ASSERT_TRUE(WaitFor([] { return sql::CanIUseMySQL().ok(); }, 10s));
    (void)sql::Use();
    EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysOK);
    tables::Users back;
    auto r = sql::DB().Model<tables::Users>().Where("uid = ?", u.Uid).First(back);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    // Finding the old row shows that the new connection reaches the same data and that the
    // non-ASCII name survives the round trip.
    EXPECT_EQ(back.Nickname, "持久");
    // The holder is reset while the database object and the log capture still exist; both are
    // destroyed at the end of this block.
    sql::ResetHolder();
  }
  // The removal stands outside the block so that the objects using the directory are gone first.
  fs::remove_all(dir);
}

// The same outage under the real server process: it keeps running and serving, the watch logs the
// outage, and once MariaDB is back the watch's checks pass again (no new outage lines).
TEST(MySQLFault, ServerStaysUpAndRecovers) {
  if (!std::getenv("KIV_TEST_MYSQL_HOST")) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
  int dbPort = FreePort();
  fs::path dir = fs::temp_directory_path() / ("kiv-mysql-fault-srv-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    OwnMariaDb db(dir / "mysql", dbPort);
    ASSERT_TRUE(db.Install());
    ASSERT_TRUE(db.Start());
    ASSERT_TRUE(db.Client("CREATE DATABASE kiv_fault CHARACTER SET utf8mb4; "
                          "CREATE USER 'kiv'@'127.0.0.1' IDENTIFIED BY 'kivpass'; "
                          "GRANT ALL PRIVILEGES ON kiv_fault.* TO 'kiv'@'127.0.0.1';"));
    int port = FreePort();
    fs::create_directories(dir / "srv");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started.
    std::ofstream(dir / "srv" / "config.yaml")
        << "sid: kivfault\nport: " << port << "\nisTest: false\nsuperAdmin: admin\n"
        << "jwtSecurity: 0123456789abcdef0123456789abcdef\njwtLifetime: 48h0m0s\nmaxReceptionCount: 30\n"
        << "subscribeChannel: rsc\nmsgQueueName: rsq\nmsgMaxLength: 1000\npushServer: \"\"\npushTimeout: 5s\n"
        << "pushToken: 0123456789abcdef0123456789abcdef\ncachePrefix: kivfault\ndataPath: data\n"
        << "pluginMaxExTime: 10s\ndialog:\n  opInterval: 35s\n  idleInterval: 40s\n  sessionExpire: 10m0s\n"
        << "  guardInterval: 5s\n  assignInterval: 15s\nredis:\n  store:\n    addr: \"\"\n    db: 0\n"
        << "    idleTimeout: 5m0s\nmysql:\n  logic:\n    host: 127.0.0.1\n    port: " << dbPort << "\n"
        << "    user: kiv\n    password: kivpass\n    database: kiv_fault\n    prefix: kiv_\n    idle: 4\n"
        << "    idleTime: 1h0m0s\n    maxLifetime: 1h0m0s\n    heartBeatTime: 300ms\n    active: 50\n"
        << "    maxOpen: 10\n    enable: 1\n";
    std::string cfg = (dir / "srv" / "config.yaml").string(), out = (dir / "srv" / "out.log").string();
    pid_t pid = ::fork();
    // The child only redirects its output and runs the server. If that fails it leaves with _exit,
    // so it never carries on with the test or runs the parent's destructors.
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(KIV_BINARY, KIV_BINARY, "-c", cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The file is read afresh on each call, so lines the server has added since are seen.
    auto logText = [&] {
      std::ifstream in(out);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    auto count = [&](const std::string& what) {
      std::string t = logText();
      size_t n = 0;
      // The search resumes one byte after each hit, so overlapping matches count too: "aa" is
      // found twice in "aaa".
      for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
      return n;
    };
    // Each probe uses a new socket, and a completed connect is taken as the sign that the server
    // is up.
    auto listening = [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(port));
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return up;
    };
    ASSERT_TRUE(WaitFor(listening, 20s)) << logText();
    // No failure may be logged before the outage; otherwise the counts above zero below would
    // prove nothing.
    EXPECT_EQ(count("连接MySQL数据库失败"), 0u) << logText();

    db.Stop();
    EXPECT_TRUE(WaitFor([&] { return count("MySQL状态异常") > 0 && count("连接MySQL数据库失败") > 0; }, 10s))
        << logText();
    // Signal 0 delivers nothing and only asks whether the process id exists; the check after it
    // adds that the port still answers.
    EXPECT_EQ(::kill(pid, 0), 0);  // still running
    EXPECT_TRUE(listening());

    ASSERT_TRUE(db.Start());
    // Recovered when a few periods pass without a new outage line.
    bool quiet = WaitFor(
        [&] {
          size_t before = count("MySQL状态异常");
          // With a heartbeat of 300 ms, 1200 ms spans about four periods, so a watch that still
          // fails would have time to log again.
          std::this_thread::sleep_for(1200ms);
          return count("MySQL状态异常") == before;
        },
        15s);
    EXPECT_TRUE(quiet) << logText();
    EXPECT_TRUE(listening());
    ::kill(pid, SIGTERM);
    // Waiting for the child after SIGTERM makes sure it has ended before the database object goes
    // and the directory is deleted.
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kiv
