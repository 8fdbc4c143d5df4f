// A Kiv server process for the chat tests and the load tool: its configuration, its seeded agents
// and channels, its start and orderly stop.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/free_port.h"

namespace kiv::chat {

struct Backend {
  bool mysql = false;  // false: the embedded SQLite file
  std::string mysqlHost, mysqlUser, mysqlPassword, mysqlDatabase;
  int mysqlPort = 0;
  std::string redisAddr;  // empty: the embedded key store
  // From KIV_TEST_* (MariaDB + Redis); ok false when they are not set.
  static Backend FromEnv(bool& ok);
};

struct Options {
  Backend backend;
  std::string opInterval = "35s", idleInterval = "40s", sessionExpire = "10m0s", guardInterval = "200ms",
              assignInterval = "15s";
  int maxReceptionCount = 30;
  std::string pushServer;
  std::string cachePrefix = "kivt";
  std::string pushToken = "0123456789abcdef0123456789abcdef";
  std::string jwtSecret = "fedcba9876543210fedcba9876543210";
  std::vector<std::string> wrapper;  // e.g. {"taskset", "-c", "0-6"}: run the server under it
  std::string binary;                // another kiv executable (A/B runs); empty: the one built here
  bool quiet = false;                // the server's output goes to /dev/null
  bool isTest = true;                // test mode (traces every frame); the load tool runs without it
  std::string mysqlHeartBeat = "30s";  // the relational store's watch period
  std::string limits;                // lines of the "limits" section, e.g. "  recordSaveEvery: 1s\n"
};

struct Agent {
  uint32_t uid = 0;
  std::string token;  // a login token for "login"
};

class Server {
 public:
  // dir: the data directory (config.yaml and data/ inside).
  Server(std::string dir, Options opts);
  ~Server();

  // Creates the tables and rows the tests need (before Start; the store is closed afterwards).
  // Returns the agents, each with the reception role.
  std::vector<Agent> SeedAgents(int n);
  // A channel with the given agent unique ids (empty: every agent); returns its sid.
  std::string SeedChannel(const std::vector<std::string>& agents, int priority = 1);
  // A stored file's row; returns its resource id.
  uint32_t SeedResource(const std::string& scenes, const std::string& path, const std::string& mimeType);

  bool Start(std::chrono::seconds wait = std::chrono::seconds(20));
  // SIGTERM and wait (the orderly stop runs); returns the exit status.
  int Stop();
  void Kill();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  const Options& options() const { return opts_; }
  std::string LogText() const;

 private:
  void WriteConfig();
  void OpenStore();

  std::string dir_;
  Options opts_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool storeOpen_ = false;
};

using test::FreePort;

}  // namespace kiv::chat
