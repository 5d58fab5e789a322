#include "session/RdpModule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform/SysLog.h"
#include "session/ConnectionController.h"

#ifndef QUENLO_BUILD_ID
#error "QUENLO_BUILD_ID names the build that the RDP module must come from"
#endif
#ifndef QUENLO_RDP_MODULE_DIR
#define QUENLO_RDP_MODULE_DIR "../lib/quenlo"
#endif

namespace ql {

namespace {

std::string programDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, size_t(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> RdpModule::searchPaths(const std::string& dir) {
    if (dir.empty()) return {};
    return {dir + "/" + kFileName, dir + "/" + QUENLO_RDP_MODULE_DIR + "/" + kFileName};
}

RdpModule RdpModule::load(const std::vector<std::string>& paths) {
    RdpModule m;
    auto accept = [&m](RdpModuleEntryFn fn, const std::string& where) {
        const RdpModuleEntry* e = fn ? fn() : nullptr;
        if (!e || !e->makeController) {
            m.error_ = where + " has no RDP entry point";
            return false;
        }
        if (!e->buildId || std::string(e->buildId) != QUENLO_BUILD_ID) {
            m.error_ = where + " belongs to another build of Quenlo";
            return false;
        }
        m.entry_ = e;
        return true;
    };
    // A program that links the module itself (the RDP tests) has the entry already.
    if (auto fn = reinterpret_cast<RdpModuleEntryFn>(dlsym(RTLD_DEFAULT, kRdpModuleEntryName))) {
        accept(fn, "the program");
        return m;
    }
    std::string tried;
    for (const std::string& p : paths) {
        if (!exists(p)) {
            std::string dir = std::filesystem::path(p).parent_path().lexically_normal().string();
            tried += (tried.empty() ? "" : ", ") + dir;
            continue;
        }
        // Every symbol now, so that a module that does not fit the program fails here, with a
        // message, rather than on a later call.
        void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = dlerror();
            m.error_ = why ? why : p + " could not be loaded";
            return m;
        }
        auto fn = reinterpret_cast<RdpModuleEntryFn>(dlsym(h, kRdpModuleEntryName));
        // The module stays loaded for the rest of the run: its controllers' code lives there.
        if (accept(fn, p)) m.path_ = p;
        return m;
    }
    m.error_ = "no " + std::string(kFileName) + (tried.empty() ? "" : " in " + tried);
    return m;
}

RdpModule& RdpModule::shared() {
    static std::once_flag once;
    static RdpModule* module = nullptr;  // never destroyed: the module stays loaded
    std::call_once(once, [] {
        module = new RdpModule(load(searchPaths(programDir())));
        if (module->isLoaded())
            sysLog(LogLevel::Info, "RDP: module loaded" + (module->path_.empty() ? std::string() : " from " + module->path_));
        else
            sysLog(LogLevel::Error, "RDP: the RDP module is not available: " + module->error_);
    });
    return *module;
}

std::shared_ptr<ConnectionController> RdpModule::makeController() const {
    return entry_ ? entry_->makeController() : nullptr;
}

}  // namespace ql
