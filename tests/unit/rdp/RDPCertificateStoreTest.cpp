// The accepted server certificates: kept per host and port, replaced, and never confused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "session/rdp/RDPCertificateStore.h"

namespace ql::rdp {
namespace {

// Runs CertificateStore against a real file in a new temporary directory for each test, so entries
// never carry over between tests. SetUp points path into a subdirectory that does not exist yet,
// so the first successful remember also depends on that directory being made. TearDown deletes the
// whole tree.
class RDPCertificateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rdp-cert-store-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        dir = ::mkdtemp(tmpl);
        path = dir + "/sub/rdp-certificates";
    }
    void TearDown() override {
        std::error_code ec;
        // With ec passed, a failed removal is not thrown out of TearDown.
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir, path;
};

TEST_F(RDPCertificateStoreTest, RemembersReplacesAndKeepsOthers) {
    CertificateStore store(path);
    EXPECT_FALSE(store.fingerprintFor("desk.example", 3389));
    ASSERT_TRUE(store.remember("desk.example", 3389, "aa:bb"));
    ASSERT_TRUE(store.remember("desk.example", 3390, "cc:dd"));
    ASSERT_TRUE(store.remember("gw.example", 443, "ee:ff"));
    EXPECT_EQ(store.fingerprintFor("DESK.example", 3389), "aa:bb") << "host names ignore case";
    EXPECT_EQ(store.fingerprintFor("desk.example", 3390), "cc:dd") << "each port its own";
    ASSERT_TRUE(store.remember("desk.example", 3389, "11:22"));
    // A second store on the same path can only know these entries from the file, which shows the
    // replacement was written out.
    CertificateStore again(path);
    EXPECT_EQ(again.fingerprintFor("desk.example", 3389), "11:22");
    EXPECT_EQ(again.fingerprintFor("gw.example", 443), "ee:ff");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RDPCertificateStoreTest, RefusesWhatCannotBeStoredAsOneField) {
    CertificateStore store(path);
    EXPECT_FALSE(store.remember("desk example", 3389, "aa"));
    // Stored unchanged, the newline would leave "evil 1 aa" on a line of its own, shaped like
    // another host's entry.
    EXPECT_FALSE(store.remember("desk\nevil 1 aa", 3389, "aa"));
    EXPECT_FALSE(store.remember("desk", 3389, "aa bb"));
    EXPECT_FALSE(store.remember("", 3389, "aa"));
    EXPECT_FALSE(store.remember("desk", 0, "aa"));
    EXPECT_FALSE(store.fingerprintFor("desk", 3389));
    // A damaged line is skipped, the rest stays readable.
    ASSERT_TRUE(store.remember("good", 1, "aa"));
    std::ofstream(path, std::ios::app) << "half-a-line\n\n";
    EXPECT_EQ(store.fingerprintFor("good", 1), "aa");
    // Writing after the damaged line must not lose the entry before it.
    ASSERT_TRUE(store.remember("next", 2, "bb"));
    EXPECT_EQ(store.fingerprintFor("good", 1), "aa");
}

}  // namespace
}  // namespace ql::rdp
