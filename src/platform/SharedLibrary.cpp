#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace ql {

namespace {
// dlerror() is per thread but the last message only: read it right after the failed call.
std::string lastDlError(const std::string& fallback) {
    const char* why = dlerror();
    return why && *why ? std::string(why) : fallback;
}
}  // namespace

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname ? soname : "") {
    if (soname_.empty()) {
        error_ = "no library named";
        return;
    }
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = lastDlError(soname_ + " could not be loaded");
}

void* SharedLibrary::symbol(const char* name) {
    if (!handle_) {
        if (error_.empty()) error_ = soname_ + " is not loaded";
        return nullptr;
    }
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p && error_.empty()) error_ = soname_ + " has no function " + name;
    return p;
}

}  // namespace ql
