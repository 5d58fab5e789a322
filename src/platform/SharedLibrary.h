// System libraries that only some features need (the web requests, the keyring, the
// account's network and peer-to-peer tunnels), opened by their soname on first use: a run
// that never uses a feature never maps its libraries nor pays for their relocations, and a
// machine without one of them loses that feature alone, with a message, instead of the
// whole program failing to start.
//
// Each library has a table of the functions the program calls, declared with
// QL_LIBRARY_FUNCTION from the library's own header (so every pointer has the exact type,
// variadic ones included) and filled once, on first use, by loadLibraryApi().
#pragma once

#include <mutex>
#include <string>

namespace ql {

class SharedLibrary {
public:
    // Opens `soname` with every symbol bound now and none made global. The library stays
    // loaded for the rest of the run (a table of its functions may be in use anywhere).
    explicit SharedLibrary(const char* soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool isLoaded() const { return handle_ != nullptr; }
    // What failed: the library that could not be opened or the first function it lacks.
    const std::string& error() const { return error_; }

    // The function `name` of the library (or of one it depends on) as `fn`; false, with
    // error() saying which, when it is not there or the library did not load.
    template <class Fn>
    bool resolve(Fn& fn, const char* name) {
        void* p = symbol(name);
        fn = reinterpret_cast<Fn>(p);
        return p != nullptr;
    }
    void* symbol(const char* name);

private:
    std::string soname_;
    void* handle_ = nullptr;
    std::string error_;
};

// A table of a library's functions and why it could not be had.
template <class Api>
struct LibraryApi {
    const Api* api = nullptr;  // null when the library or one of its functions is missing
    std::string error;
    const SharedLibrary* library = nullptr;  // with api: the library its functions are in
};

// Opens `soname` and fills an Api with `fill(library, api)`. Meant for a function-local
// static, which makes it once per process and lets every thread wait for the first.
template <class Api, class Fill>
LibraryApi<Api> loadLibraryApi(const char* soname, Fill fill) {
    LibraryApi<Api> out;
    // Both live as long as the process: a thread may still call through the table while
    // the process exits.
    auto* library = new SharedLibrary(soname);
    if (library->isLoaded()) {
        auto* api = new Api();
        fill(*library, *api);
        if (library->error().empty()) {
            out.api = api;
            out.library = library;
            return out;
        }
        delete api;
    }
    out.error = library->error();
    delete library;
    return out;
}

}  // namespace ql

// A member of an Api table: `member` points to the library's function `function`.
#define QL_LIBRARY_FUNCTION(member, function) decltype(&::function) member = nullptr;
// Inside a fill function with `library` and `api`: looks `function` up for `member`.
#define QL_LIBRARY_RESOLVE(member, function) library.resolve(api.member, #function);
