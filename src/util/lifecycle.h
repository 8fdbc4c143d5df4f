#pragma once
// Orderly stop: modules register the steps that must run before the process ends (for example
// saving every live dialog's record); SIGTERM and SIGINT run them, newest first, then exit 0.

#include <functional>
#include <string>

namespace kiv::lifecycle {

void OnShutdown(std::string name, std::function<void()> step);

// Asks the process to stop (what the signals do); returns at once.
void RequestStop();
// Blocks until RequestStop was called.
void WaitForStop();
bool StopRequested();

// Runs the registered steps once, newest first; a failing step is logged and the rest still run.
void RunShutdown();

// Test hook: forgets the steps and the stop request.
void ResetForTest();

}  // namespace kiv::lifecycle
