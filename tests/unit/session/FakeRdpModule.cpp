// A module with the RDP entry point of another build: the loader must refuse it without
// calling anything in it.
#include <cstdlib>

#include "session/RdpModule.h"

namespace {
std::shared_ptr<ql::ConnectionController> neverCalled() { std::abort(); }
const ql::RdpModuleEntry kEntry{"another-build", &neverCalled};
}  // namespace

extern "C" __attribute__((visibility("default"))) const ql::RdpModuleEntry* quenlo_rdp_module_entry() { return &kEntry; }
