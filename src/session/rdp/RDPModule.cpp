// The entry point of the RDP module (libquenlo-rdp.so): the application finds it by name
// when the first RDP session starts (session/RdpModule.h).
#include "session/RdpModule.h"
#include "session/rdp/RDPConnectionController.h"

#ifndef QUENLO_BUILD_ID
#error "QUENLO_BUILD_ID names the build this module belongs to"
#endif

namespace {

std::shared_ptr<ql::ConnectionController> makeRdpController() {
    return std::make_shared<ql::RDPConnectionController>();
}

const ql::RdpModuleEntry kEntry{QUENLO_BUILD_ID, &makeRdpController};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ql::RdpModuleEntry* quenlo_rdp_module_entry() { return &kEntry; }
