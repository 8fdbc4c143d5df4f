#pragma once
// Pieces of the command line shared by its translation units.

#include <string>
#include <sys/types.h>

#include "util/status.h"

namespace kiv::cmd {

// Build stamps; empty in a development build.
struct BuildStamp {
  const char* Branch;
  const char* Revision;
  const char* BuildDate;
  const char* CommitVersion;
};
const BuildStamp& Stamp();

struct Flags {
  std::string configFile;
  bool daemon = false;
  bool graceful = false;
  std::string runApp;
};
Flags& CommandLine();

// Loads the configuration and applies the build stamps; exits 1 on failure.
void InitConfig();

std::string PidFile();
// Writes the pid file, nothing printed.
Status WritePidFile(pid_t pid);
// Writes the pid file (exit 1 on failure) after printing the daemon line.
void UpdatePidFile(pid_t pid);
// The pid of the running server named by the pid file.
Result<pid_t> HasRunning();
// True while the process exists and is not a zombie.
bool ProcessAlive(pid_t pid);
// SIGTERM, wait up to `wait`, then SIGKILL; true when the process ended before the SIGKILL.
bool StopProcess(pid_t pid, int waitMillis);

int RunDaemon(const std::string& dir);
int RunStop();
int StartServer();

}  // namespace kiv::cmd
