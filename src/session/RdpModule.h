// The RDP client (src/session/rdp with FreeRDP and the hundred-odd libraries it brings) is
// a module of its own, libquenlo-rdp.so, loaded when the first RDP session starts: a run
// that only ever shows VNC screens never maps FreeRDP. The module resolves everything of
// the application it uses (the session controller it derives from, the record, the run
// loops) against the program that loads it, which exports its symbols for that.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ql {

class ConnectionController;

// What the module hands the application: one entry point, checked against the build.
struct RdpModuleEntry {
    // The build the module belongs to: a module of another build (another version left
    // installed) is refused instead of being called with different classes.
    const char* buildId;
    // A new RDP session controller.
    std::shared_ptr<ConnectionController> (*makeController)();
};

// The module's one exported function (extern "C", so that its name is plain).
inline constexpr const char* kRdpModuleEntryName = "quenlo_rdp_module_entry";
using RdpModuleEntryFn = const RdpModuleEntry* (*)();

class RdpModule {
public:
    static constexpr const char* kFileName = "libquenlo-rdp.so";

    // The process's module, loaded on first use (any thread; later calls wait for the
    // first and return its outcome, so a failed load is not retried).
    static RdpModule& shared();

    bool isLoaded() const { return entry_ != nullptr; }
    // Why the module could not be loaded ("" when it was).
    const std::string& error() const { return error_; }
    // The file it was loaded from ("" when it was already part of the program).
    const std::string& path() const { return path_; }
    // A new RDP session controller; null when the module is not loaded.
    std::shared_ptr<ConnectionController> makeController() const;

    // Where the module is looked for, in order: beside the program (a build folder, a
    // self-contained copy), then the program's own library folder (<prefix>/bin/quenlo
    // looks in <prefix>/lib/quenlo). `programDir` is the folder of the running program.
    static std::vector<std::string> searchPaths(const std::string& programDir);
    // Loads the module from the first of `paths` that exists (or uses the one already
    // linked into the program). For tests and shared().
    static RdpModule load(const std::vector<std::string>& paths);

    RdpModule() = default;

private:
    const RdpModuleEntry* entry_ = nullptr;
    std::string error_;
    std::string path_;
};

}  // namespace ql
