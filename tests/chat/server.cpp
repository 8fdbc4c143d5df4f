/*
 * Runs a server executable as a child process on a directory of its own. The constructor picks the
 * port and writes config.yaml; the Seed methods then put rows straight into the store from the
 * test process, over a connection opened on first use; Start forks, executes the binary and waits
 * for the port. Stop and Kill both reap the child, and pid_ is above 0 while there is one to reap.
 * The JWT secret in opts_ goes into the config and into the seeded tokens, so the two match.
 */
#include "chat/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/sql/holder.h"
#include "tables/records.h"
#include "util/jwt/jwt.h"
#include "support/free_port.h"

namespace kiv::chat {

namespace fs = std::filesystem;

// Unset and empty variables read the same. Host, database and Redis address must all be present
// for ok; user, password and port may be missing, and the port is then 0, as atoi gives for an
// empty text.
Backend Backend::FromEnv(bool& ok) {
  Backend b;
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  b.mysqlHost = env("KIV_TEST_MYSQL_HOST");
  b.mysqlUser = env("KIV_TEST_MYSQL_USER");
  b.mysqlPassword = env("KIV_TEST_MYSQL_PASSWORD");
  b.mysqlDatabase = env("KIV_TEST_MYSQL_DATABASE");
  b.mysqlPort = std::atoi(env("KIV_TEST_MYSQL_PORT").c_str());
  b.redisAddr = env("KIV_TEST_REDIS_ADDR");
  ok = !b.mysqlHost.empty() && !b.mysqlDatabase.empty() && !b.redisAddr.empty();
  b.mysql = ok;
  return b;
}


// The port is picked once and kept, so a Server started again after Stop or Kill uses the same
// one.
Server::Server(std::string dir, Options opts) : dir_(std::move(dir)), opts_(std::move(opts)), port_(FreePort()) {
  fs::create_directories(dir_ + "/data");
  WriteConfig();
}

Server::~Server() {
  if (pid_ > 0) Kill();
}

// opts_.limits is appended as raw text under the limits key, so its lines need the two-space
// indent and their own line ends.
void Server::WriteConfig() {
  const Backend& b = opts_.backend;
  std::ostringstream y;
  y << "sid: kivtest\n"
    << "port: " << port_ << "\n"
    << "isTest: " << (opts_.isTest ? "true" : "false") << "\n"
    << "superAdmin: admin\n"
    << "jwtSecurity: " << opts_.jwtSecret << "\n"
    << "jwtLifetime: 48h0m0s\n"
    << "maxReceptionCount: " << opts_.maxReceptionCount << "\n"
    << "subscribeChannel: rsc\n"
    << "msgQueueName: rsq\n"
    << "msgMaxLength: 1000\n"
    << "pushServer: \"" << opts_.pushServer << "\"\n"
    << "pushTimeout: 5s\n"
    << "pushToken: " << opts_.pushToken << "\n"
    << "cachePrefix: " << opts_.cachePrefix << "\n"
    << "dataPath: data\n"
    << "pluginMaxExTime: 10s\n"
    << "dialog:\n"
    << "  opInterval: " << opts_.opInterval << "\n"
    << "  idleInterval: " << opts_.idleInterval << "\n"
    << "  sessionExpire: " << opts_.sessionExpire << "\n"
    << "  guardInterval: " << opts_.guardInterval << "\n"
    << "  assignInterval: " << opts_.assignInterval << "\n"
    << "redis:\n"
    << "  store:\n"
    << "    addr: \"" << b.redisAddr << "\"\n"
    << "    username: \"\"\n"
    << "    pwd: \"\"\n"
    << "    db: 0\n"
    << "    minIdleConns: 0\n"
    << "    idleTimeout: 5m0s\n"
    << "mysql:\n"
    << "  logic:\n"
    << "    host: " << (b.mysql ? b.mysqlHost : "127.0.0.1") << "\n"
    << "    port: " << (b.mysql ? b.mysqlPort : 3306) << "\n"
    << "    user: \"" << b.mysqlUser << "\"\n"
    << "    password: \"" << b.mysqlPassword << "\"\n"
    << "    database: \"" << b.mysqlDatabase << "\"\n"
    << "    prefix: kiv_\n"
    << "    idle: 4\n"
    << "    idleTime: 1h0m0s\n"
    << "    maxLifetime: 1h0m0s\n"
    << "    heartBeatTime: " << opts_.mysqlHeartBeat << "\n"
    << "    active: 50\n"
    << "    maxOpen: 20\n"
    << "    enable: " << (b.mysql ? 1 : 0) << "\n";
  // Every connection of the tests and the load tool comes from 127.0.0.1.
  y << "limits:\n  maxConnsPerAddress: 1000000\n" << opts_.limits;
  std::ofstream(dir_ + "/config.yaml") << y.str();
}

// The body runs once per Server, so the deletes come before its first seeded row and later Seed
// calls add to what is there. The holder belongs to the process: if one exists already, this
// Server's settings go to a reconnect.
void Server::OpenStore() {
  if (storeOpen_) return;
  sql::DbConfig c;
  const Backend& b = opts_.backend;
  c.enable = b.mysql ? 1 : 0;
  c.host = b.mysqlHost;
  c.port = b.mysqlPort;
  c.user = b.mysqlUser;
  c.password = b.mysqlPassword;
  c.database = b.mysqlDatabase;
  c.sqlitePath = dir_ + "/data/kiv.db";
  if (sql::HasHolder()) {
    sql::RetryConnectToMySQL(c);
  } else {
    sql::ConnectDB(c, tables::AllTables());
  }
  storeOpen_ = true;
  // A shared MariaDB database starts every test empty.
  if (b.mysql) {
    auto db = sql::DB();
    for (const char* t : {"dialog_records", "channels", "managers", "users", "roles", "roles_users", "roles_apps",
                          "apps", "resources", "robots", "events", "scripts", "scripts_msgs", "tickets"})
      (void)db.Exec("DELETE FROM " + db.TableName(t));
  }
}

// The link rows take RoleId, AppId and Uid from the inserted objects, so each parent row goes in
// before the rows that name it. A second call adds another app and role.
std::vector<Agent> Server::SeedAgents(int n) {
  OpenStore();
  auto db = sql::DB();
  tables::Apps app;
  app.AppName = "customer";
  app.Name = "客服";
  (void)db.Insert(app);
  tables::Roles role;
  role.Role = "reception";
  role.RoleName = "接待";
  (void)db.Insert(role);
  tables::RolesApps ra;
  ra.RoleId = role.RoleId;
  ra.AppId = app.AppId;
  (void)db.Insert(ra);
  std::vector<Agent> out;
  for (int i = 0; i < n; ++i) {
    tables::Users u;
    u.Scope = tables::ScopeSysUser;
    u.Nickname = "客服" + std::to_string(i + 1);
    (void)db.Insert(u);
    tables::Managers m;
    m.Uid = u.Uid;
    m.Username = "agent" + std::to_string(u.Uid);
    m.RoleId = role.RoleId;
    (void)db.Insert(m);
    tables::RolesUsers ru;
    ru.RoleId = role.RoleId;
    ru.Uid = u.Uid;
    (void)db.Insert(ru);
    jwt::LoginClaims claims;
    claims.Channel = "customer";
    claims.UID = std::to_string(u.Uid);
    claims.AuthCode = "test";
    claims.Standard.ExpiresAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        86400;
    out.push_back({u.Uid, jwt::Sign(claims, opts_.jwtSecret)});
  }
  return out;
}

std::string Server::SeedChannel(const std::vector<std::string>& agents, int priority) {
  OpenStore();
  auto db = sql::DB();
  tables::Resources icon;
  icon.Scenes = "icon";
  icon.Path = "icon.png";
  (void)db.Insert(icon);
  // Shared by all Servers in the process; together with the pid it keeps sids distinct: process
  // 4211 gives sid4211x1, then sid4211x2.
  static int n = 0;
  tables::Channels ch;
  ch.Sid = "sid" + std::to_string(::getpid()) + "x" + std::to_string(++n);
  ch.Name = "渠道" + ch.Sid;
  ch.IconRid = int32_t(icon.ResourceId);
  ch.Priority = tables::PriorityType(priority);
  // Ids 7 and 9 become the JSON array ["7","9"]; with no agents Customers keeps its default.
  if (!agents.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < agents.size(); ++i) list += (i ? ",\"" : "\"") + agents[i] + "\"";
    ch.Customers = json::Raw{list + "]"};
  }
  (void)db.Insert(ch);
  return ch.Sid;
}

uint32_t Server::SeedResource(const std::string& scenes, const std::string& path, const std::string& mimeType) {
  OpenStore();
  tables::Resources r;
  r.Scenes = scenes;
  r.Path = path;
  r.MimeType = mimeType;
  (void)sql::DB().Insert(r);
  return r.ResourceId;
}

bool Server::Start(std::chrono::seconds wait) {
  std::string log = dir_ + "/server.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(opts_.quiet ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::string cfg = dir_ + "/config.yaml";
    // A wrapper comes first and the server's command follows as its arguments: taskset -c 0-6
    // BINARY -c DIR/config.yaml.
    std::vector<std::string> args = opts_.wrapper;
    args.insert(args.end(), {opts_.binary.empty() ? std::string(KIV_BINARY) : opts_.binary, "-c", cfg});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execvp needs the null end mark. The pointers lead into args, which must not change from here
    // on. If the exec fails, the child leaves by _exit, which skips the exit handlers and buffered
    // output copied from the parent.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    int status = 0;
    // A child that has already exited ends the wait early. It is reaped here, so pid_ is reset to
    // keep Stop and Kill from signalling a pid that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On a timeout the child may still be running and pid_ still names it; Stop, Kill or the
  // destructor ends it.
  return false;
}

int Server::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal has no exit status, so it gives -1, the same as no child at all.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Server::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Start opens the log for appending, so this covers every logged run in the directory; without a
// file the text is empty.
std::string Server::LogText() const {
  std::ifstream in(dir_ + "/server.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kiv::chat
