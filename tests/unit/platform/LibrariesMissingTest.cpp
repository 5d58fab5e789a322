// A machine where the libraries that only some features need cannot be loaded: this test
// runs with LD_LIBRARY_PATH on a folder whose libcurl, libsecret, GIO and libnice are not
// libraries at all. Each feature fails on its own, with a message, and nothing crashes:
// a web request reports an error, the keyring is unavailable and the keychain keeps its
// items in its file without waiting, the account's connection does not start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TempDir.h"
#include "account/xmpp/XmppSocket.h"
#include "catalogue/HttpsRequest.h"
#include "platform/GioApi.h"
#include "platform/Keychain.h"
#include "platform/SecretService.h"

namespace ql {
namespace {

bool inBrokenLibraryFolder() {
    const char* p = std::getenv("LD_LIBRARY_PATH");
    return p && std::string(p).find("broken-libraries") != std::string::npos;
}

#define REQUIRE_BROKEN_LIBRARIES() \
    if (!inBrokenLibraryFolder()) GTEST_SKIP() << "runs only with LD_LIBRARY_PATH on the broken libraries"

TEST(LibrariesMissing, AWebRequestReportsThatTheLibraryCouldNotBeLoaded) {
    REQUIRE_BROKEN_LIBRARIES();
    HttpsRequest request;
    request.url = "https://127.0.0.1:1/";
    for (int i = 0; i < 2; ++i) {  // the second call gets the same answer, nothing retried
        HttpsResponse r = performHttpsRequest(request);
        EXPECT_FALSE(r.completed);
        EXPECT_EQ(0, r.status);
        EXPECT_NE(std::string::npos, r.error.find("could not be loaded")) << r.error;
        EXPECT_NE(std::string::npos, r.error.find("libcurl")) << r.error;
    }
}

TEST(LibrariesMissing, TheKeyringIsUnavailableAndTheKeychainKeepsItsItemsInItsFile) {
    REQUIRE_BROKEN_LIBRARIES();
    EXPECT_EQ(nullptr, gioApi());
    // With a bus (the launcher gives one) the probe gets as far as the libraries.
    if (secretservice::sessionBusExists()) {
        const auto p = secretservice::probe();
        EXPECT_EQ(secretservice::Probe::State::Failed, p.state);
        EXPECT_NE(std::string::npos, p.error.find("keyring library could not be loaded")) << p.error;
    }
    std::string error;
    Bytes secret;
    EXPECT_EQ(secretservice::Result::Failed, secretservice::lookup("QLCrypt", "k", secret, error));
    EXPECT_NE(std::string::npos, error.find("could not be loaded")) << error;
    error.clear();
    EXPECT_EQ(secretservice::Result::Failed, secretservice::store("QLCrypt", "k", Bytes{1, 2}, error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(secretservice::Result::Failed, secretservice::clear("QLCrypt", "k", error));
    EXPECT_FALSE(error.empty());
    secretservice::cancelPending();

    test::TempDir dir;
    const std::string path = dir / "quenlo/keychain.plist";
    std::vector<KeychainNotice> told;
    {
        Keychain k(path, KeychainStore::SecretServiceOrFile);
        k.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
        ASSERT_EQ(KeychainStatus::Ok, k.writeString("QLCrypt", "k", "kept without the keyring"));
        EXPECT_FALSE(k.usesSecretService());
        EXPECT_TRUE(k.answersAtOnce());
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(KeychainNotice::Kind::KeptInFile, told[0].kind);
    std::string s;
    ASSERT_EQ(KeychainStatus::Ok, Keychain(path).readString("QLCrypt", "k", s));
    EXPECT_EQ("kept without the keyring", s);
}

TEST(LibrariesMissing, TheAccountsConnectionDoesNotStart) {
    REQUIRE_BROKEN_LIBRARIES();
    buzz::XmppSocket socket(buzz::TLS_ENABLED);
    EXPECT_FALSE(socket.Connect(buzz::SocketAddress{"127.0.0.1", 5222}));
}

}  // namespace
}  // namespace ql
