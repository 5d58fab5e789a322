/*
 * Loads GIO's function table once, through a function-local static, and gives later callers the
 * same outcome.
 */
#include "platform/GioApi.h"

namespace ql {

const GioApi* gioApi(std::string* error) {
    static const LibraryApi<GioApi> loaded = loadLibraryApi<GioApi>(kGioSoname, [](SharedLibrary& library, GioApi& api) {
        QL_GIO_FUNCTIONS(QL_LIBRARY_RESOLVE)
    });
    if (error) *error = loaded.error;
    return loaded.api;
}

}  // namespace ql
