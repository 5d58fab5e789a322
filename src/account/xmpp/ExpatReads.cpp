#include "account/xmpp/ExpatReads.h"

#include <dlfcn.h>

namespace ql::buzz {

namespace {

using SetReparseDeferral = XML_Bool (*)(XML_Parser, XML_Bool);

// Looked up once, by name (no declaration of it is needed), in the library that holds the
// expat functions this program calls.
SetReparseDeferral setReparseDeferral() {
    static const SetReparseDeferral fn = [] {
        const char* name = "XML_SetReparseDeferralEnabled";
        void* f = nullptr;
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&XML_ParserCreate), &info) && info.dli_fname) {
            // (The library stays loaded: the program links it.)
            if (void* lib = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) f = ::dlsym(lib, name);
        }
        // Where the address above was the program's own stub, the process's libraries.
        if (!f) f = ::dlsym(RTLD_DEFAULT, name);
        return reinterpret_cast<SetReparseDeferral>(f);
    }();
    return fn;
}

}  // namespace

bool parseEachReadAtOnce(XML_Parser parser) {
    SetReparseDeferral f = setReparseDeferral();
    if (!f || !parser) return false;
    f(parser, XML_FALSE);
    return true;
}

bool loadedExpatDefersReparsing() { return setReparseDeferral() != nullptr; }

}  // namespace ql::buzz
