#include "cmd/root.h"

#ifdef KIV_WITH_JEMALLOC
// jemalloc reads its settings from this symbol. Eight arenas rather than its four per core keep the
// resident memory per live dialog close to glibc's, while threads still rarely share one; unused
// pages go back to the system after a second.
extern "C" {
const char* malloc_conf = "narenas:8,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) { return kiv::cmd::Execute(argc, argv); }
