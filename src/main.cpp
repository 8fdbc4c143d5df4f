#include "cmd/root.h"

int main(int argc, char** argv) { return kiv::cmd::Execute(argc, argv); }
