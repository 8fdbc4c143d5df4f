#pragma once

namespace kiv::cmd {

// Runs the command line; returns the process exit status.
int Execute(int argc, char** argv);

}  // namespace kiv::cmd
