// One running application per catalogue: the first process holds the lock and listens;
// a later one hands its link or file over; the socket lives in a folder only the user can
// enter, survives a crash of the first, and takes nothing from a hostile peer.
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/RunLoop.h"

namespace ql {
namespace {

using test::TempDir;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) oldRuntime = old;
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    }
    void TearDown() override {
        if (oldRuntime.empty()) ::unsetenv("XDG_RUNTIME_DIR");
        else ::setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    }
    // The first instance, taking every message its check lets through.
    void startFirst(SingleInstance& first) {
        ASSERT_EQ(first.claimOrHandOver(""), SingleInstance::Role::Primary);
        std::string error;
        ASSERT_TRUE(first.listen(
            RunLoop::main(), [](const std::string& m) { return m != "refused"; },
            [this](const std::string& m) { received.push_back(m); }, &error))
            << error;
    }
    bool receive(size_t n) {
        return RunLoop::main().runUntil([&] { return received.size() >= n; }, 60);
    }
    // A raw connection to the socket.
    int connectTo(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    TempDir dir;
    std::string oldRuntime;
    std::string store = "/home/someone/.config/quenlo/defaults.plist";
    std::vector<std::string> received;
};

TEST_F(SingleInstanceTest, ASecondProcessHandsItsLinkOrFileToTheFirst) {
    SingleInstance first(store);
    startFirst(first);
    EXPECT_EQ(first.folder(), dir / "run/quenlo");
    struct stat st;
    ASSERT_EQ(::stat(first.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (std::string m : {"quenlo://10.0.0.2:5901?name=Office", "/home/someone/QuenloServers.qlz", ""}) {
        SingleInstance second(store);
        EXPECT_EQ(second.claimOrHandOver(m), SingleInstance::Role::HandedOver) << m;
    }
    ASSERT_TRUE(receive(3));
    EXPECT_EQ(received, (std::vector<std::string>{"quenlo://10.0.0.2:5901?name=Office",
                                                  "/home/someone/QuenloServers.qlz", ""}));
    // What the first does not take, the second is told.
    SingleInstance refused(store);
    std::string why;
    EXPECT_EQ(refused.claimOrHandOver("refused", &why), SingleInstance::Role::Failed);
    EXPECT_FALSE(why.empty());
    // Another catalogue is another instance.
    SingleInstance other("/elsewhere/defaults.plist");
    EXPECT_EQ(other.claimOrHandOver("x"), SingleInstance::Role::Primary);
}

// A first instance that crashed leaves its socket but not its lock: the next one takes
// over the place.
TEST_F(SingleInstanceTest, ASocketLeftByACrashIsTakenOver) {
    std::string socketPath;
    {
        SingleInstance probe(store);  // makes the folder
        socketPath = probe.socketPath();
    }
    int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(leftover);  // the file stays; nobody listens

    SingleInstance first(store);
    startFirst(first);
    SingleInstance second(store);
    EXPECT_EQ(second.claimOrHandOver("quenlo://host"), SingleInstance::Role::HandedOver);
    ASSERT_TRUE(receive(1));
}

// Whatever a peer sends, the first takes only a whole message within the bounds, and goes
// on serving the next.
TEST_F(SingleInstanceTest, AHostilePeerGetsNothingThrough) {
    SingleInstance first(store);
    startFirst(first);
    auto sendRaw = [&](const std::string& bytes, bool closeAfter) {
        int fd = connectTo(first.socketPath());
        EXPECT_GE(fd, 0);
        if (fd < 0) return std::string("(no connection)");
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        if (closeAfter) ::shutdown(fd, SHUT_WR);
        char answer[8];
        ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        ::close(fd);
        return n > 0 ? std::string(answer, size_t(n)) : std::string();
    };
    auto header = [](uint32_t n) {
        std::string h = "QLN1";
        for (int shift : {24, 16, 8, 0}) h += char((n >> shift) & 255);
        return h;
    };
    EXPECT_EQ(sendRaw("GET / HTTP/1.0\r\n\r\n", true), "");               // not ours: closed
    EXPECT_EQ(sendRaw(header(1u << 30), false), "N");                     // far too long
    EXPECT_EQ(sendRaw(header(SingleInstance::kMaxMessage + 1), false), "N");
    EXPECT_EQ(sendRaw(header(10) + "short", true), "");                    // cut short
    EXPECT_EQ(sendRaw(header(5) + std::string("a\0b/c", 5), true), "N");  // a NUL inside
    // One that connects and says nothing holds the first only a few seconds.
    int silent = connectTo(first.socketPath());
    ASSERT_GE(silent, 0);
    SingleInstance second(store);
    EXPECT_EQ(second.claimOrHandOver("quenlo://after"), SingleInstance::Role::HandedOver);
    ::close(silent);
    ASSERT_TRUE(receive(1));
    EXPECT_EQ(received, std::vector<std::string>{"quenlo://after"});
}

// A folder another user owns (or a link put in its place) is never used: the process then
// runs on its own.
TEST_F(SingleInstanceTest, AFolderThatIsNotTheUsersOwnIsNotUsed) {
    ASSERT_EQ(::mkdir((dir / "run/quenlo").c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "run/quenlo").c_str(), 65534, 65534), 0);
        SingleInstance owned(store);
        std::string why;
        EXPECT_EQ(owned.claimOrHandOver("x", &why), SingleInstance::Role::Alone);
        EXPECT_NE(why.find("another user"), std::string::npos) << why;
    }
    ASSERT_EQ(::rmdir((dir / "run/quenlo").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "run/quenlo").c_str()), 0);
    SingleInstance linked(store);
    EXPECT_EQ(linked.claimOrHandOver("x"), SingleInstance::Role::Alone);
}

}  // namespace
}  // namespace ql
