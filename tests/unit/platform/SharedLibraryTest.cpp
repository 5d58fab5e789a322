// The libraries that only some features need are opened on first use; these cases check
// the helper itself and that the program's tables load on this machine.
#include "platform/SharedLibrary.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/GioApi.h"

namespace ql {
namespace {

#define QL_TEST_ZLIB_FUNCTIONS(F) \
    F(version, zlibVersion)       \
    F(crc, crc32)

struct ZlibApi {
    QL_TEST_ZLIB_FUNCTIONS(QL_LIBRARY_FUNCTION)
};

TEST(SharedLibrary, ALibraryThatIsNotThereGivesAnErrorNamingIt) {
    SharedLibrary lib("libquenlo-no-such-library.so.7");
    EXPECT_FALSE(lib.isLoaded());
    EXPECT_NE(std::string::npos, lib.error().find("libquenlo-no-such-library.so.7")) << lib.error();
    int (*fn)(int) = ::abs;  // anything non-null
    EXPECT_FALSE(lib.resolve(fn, "abs"));
    EXPECT_EQ(nullptr, fn);
    // The first failure stays what error() says.
    EXPECT_NE(std::string::npos, lib.error().find("libquenlo-no-such-library.so.7")) << lib.error();

    const auto loaded = loadLibraryApi<ZlibApi>("libquenlo-no-such-library.so.7", [](SharedLibrary& library, ZlibApi& api) {
        QL_TEST_ZLIB_FUNCTIONS(QL_LIBRARY_RESOLVE)
    });
    EXPECT_EQ(nullptr, loaded.api);
    EXPECT_NE(std::string::npos, loaded.error.find("libquenlo-no-such-library.so.7")) << loaded.error;

    SharedLibrary unnamed(nullptr);
    EXPECT_FALSE(unnamed.isLoaded());
    EXPECT_FALSE(unnamed.error().empty());
}

TEST(SharedLibrary, ATableIsFilledWithTheLibrarysOwnFunctions) {
    const auto loaded = loadLibraryApi<ZlibApi>("libz.so.1", [](SharedLibrary& library, ZlibApi& api) {
        QL_TEST_ZLIB_FUNCTIONS(QL_LIBRARY_RESOLVE)
    });
    ASSERT_NE(nullptr, loaded.api) << loaded.error;
    EXPECT_TRUE(loaded.error.empty());
    ASSERT_NE(nullptr, loaded.api->version());
    EXPECT_EQ(ZLIB_VER_MAJOR, loaded.api->version()[0] - '0');
    const unsigned char text[] = "123456789";
    EXPECT_EQ(0xCBF43926u, loaded.api->crc(0, text, 9));
    // The program keeps its tables for good; this one goes.
    delete loaded.api;
    delete loaded.library;
}

TEST(SharedLibrary, AMissingFunctionLeavesNoTableAndIsNamed) {
    SharedLibrary lib("libz.so.1");
    ASSERT_TRUE(lib.isLoaded()) << lib.error();
    void (*fn)() = nullptr;
    EXPECT_FALSE(lib.resolve(fn, "quenlo_no_such_function"));
    EXPECT_NE(std::string::npos, lib.error().find("quenlo_no_such_function")) << lib.error();

    struct Api {
        uLong (*crc)(uLong, const Bytef*, uInt) = nullptr;
        void (*missing)() = nullptr;
    };
    const auto loaded = loadLibraryApi<Api>("libz.so.1", [](SharedLibrary& library, Api& api) {
        library.resolve(api.crc, "crc32");
        library.resolve(api.missing, "quenlo_no_such_function");
    });
    EXPECT_EQ(nullptr, loaded.api);
    EXPECT_NE(std::string::npos, loaded.error.find("quenlo_no_such_function")) << loaded.error;
}

// GIO's table, which the keyring and the account share, loads here with every function
// it names; threads that ask at once all get the one table.
TEST(SharedLibrary, GiosTableLoadsOnceForEveryThread) {
    std::vector<const GioApi*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = gioApi(); });
    for (auto& t : threads) t.join();
    std::string why;
    const GioApi* gio = gioApi(&why);
    ASSERT_NE(nullptr, gio) << why;
    for (const GioApi* g : seen) EXPECT_EQ(gio, g);
    GError* cancelled = g_error_new_literal(gio->io_error_quark(), G_IO_ERROR_CANCELLED, "cancelled");
    GError* other = g_error_new_literal(gio->io_error_quark(), G_IO_ERROR_TIMED_OUT, "timed out");
    EXPECT_TRUE(gio->isCancelled(cancelled));
    EXPECT_FALSE(gio->isCancelled(other));
    EXPECT_FALSE(gio->isCancelled(nullptr));
    g_error_free(cancelled);
    g_error_free(other);
}

}  // namespace
}  // namespace ql
