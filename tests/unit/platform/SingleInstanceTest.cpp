// One running application per catalogue: the first process holds the lock and listens;
// a later one hands its link or file over and hears whether the first's loop took it; the
// socket lives in a folder only the user can enter, survives a crash of the first, serves
// senders side by side, and takes nothing from a hostile peer.
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "platform/RunLoop.h"
#include "support/TestDeadline.h"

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
    // The first instance: its check refuses "refused", its loop does not take "not taken"
    // and takes every other message.
    void startFirst(SingleInstance& first) {
        ASSERT_EQ(first.claimOrHandOver(""), SingleInstance::Role::Primary);
        std::string error;
        ASSERT_TRUE(first.listen(
            RunLoop::main(), [](const std::string& m) { return m != "refused"; },
            [this](const std::string& m) {
                if (m == "not taken") return false;
                received.push_back(m);
                return true;
            },
            &error))
            << error;
    }
    // A second process's hand-over, made on a thread of its own while this one turns the
    // main loop (the first answers once its loop has taken the message).
    SingleInstance::Role handOver(const std::string& m, std::string* why = nullptr,
                                  double timeout = SingleInstance::kHandOverTimeout) {
        std::atomic<bool> done{false};
        SingleInstance::Role role = SingleInstance::Role::Alone;
        std::thread second([&] {
            SingleInstance s(store);
            role = s.claimOrHandOver(m, why, timeout);
            done = true;
        });
        test::runUntil([&] { return done.load(); });
        second.join();
        return role;
    }
    // A raw connection to the socket (-1 when there is none, or no room in its backlog).
    int connectTo(const std::string& path, bool wait = true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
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

    for (std::string m : {"quenlo://10.0.0.2:5901?name=Office", "/home/someone/QuenloServers.qlz", ""})
        EXPECT_EQ(handOver(m), SingleInstance::Role::HandedOver) << m;
    EXPECT_EQ(received, (std::vector<std::string>{"quenlo://10.0.0.2:5901?name=Office",
                                                  "/home/someone/QuenloServers.qlz", ""}));
    // What the first does not take, by its check or on its loop, the second is told.
    for (std::string m : {"refused", "not taken"}) {
        std::string why;
        EXPECT_EQ(handOver(m, &why), SingleInstance::Role::Failed) << m;
        EXPECT_FALSE(why.empty()) << m;
    }
    EXPECT_EQ(received.size(), 3u);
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
    EXPECT_EQ(handOver("quenlo://host"), SingleInstance::Role::HandedOver);
    EXPECT_EQ(received, std::vector<std::string>{"quenlo://host"});
}

// "Taken" means taken by the first's loop: a loop that does not come to the message while
// the second waits leaves the second with a failure to report, never with a success.
TEST_F(SingleInstanceTest, TheSecondSucceedsOnlyOnceTheLoopTookItsMessage) {
    SingleInstance first(store);
    startFirst(first);
    // Handed over from this thread, whose loop therefore cannot turn meanwhile.
    SingleInstance second(store);
    std::string why;
    EXPECT_EQ(second.claimOrHandOver("quenlo://while-busy", &why, 1), SingleInstance::Role::Failed);
    EXPECT_NE(why.find("does not answer"), std::string::npos) << why;
    // Once the loop turns again, a later one gets through; the one whose sender reported a
    // failure is never taken (a retry would open it twice).
    EXPECT_EQ(handOver("quenlo://later"), SingleInstance::Role::HandedOver);
    EXPECT_EQ(received, std::vector<std::string>{"quenlo://later"});
}

// The sender's deadline runs from its own start, also when the first begins to listen
// only late in it: what arrives is taken before that deadline or not at all.
TEST_F(SingleInstanceTest, TheSendersDeadlineHoldsForTheFirstToo) {
    SingleInstance first(store);
    ASSERT_EQ(first.claimOrHandOver(""), SingleInstance::Role::Primary);
    std::string why;
    SingleInstance::Role role = SingleInstance::Role::Alone;
    std::thread second([&] {
        SingleInstance s(store);
        role = s.claimOrHandOver("quenlo://late", &why, 2);
    });
    // The first is still starting: it listens only after a while, and its loop does not
    // turn before the second has its result.
    ::usleep(1000 * 1000);
    std::string error;
    const bool listening = first.listen(
        RunLoop::main(), nullptr,
        [this](const std::string& m) {
            received.push_back(m);
            return true;
        },
        &error);
    second.join();
    ASSERT_TRUE(listening) << error;
    EXPECT_EQ(role, SingleInstance::Role::Failed);
    EXPECT_NE(why.find("does not answer"), std::string::npos) << why;
    RunLoop::main().runFor(0.5);
    EXPECT_TRUE(received.empty()) << received[0];
}

// A first that lets senders wait longer than by default keeps a patient sender's deadline:
// its loop, held past the default time after the message came, still takes the message.
TEST_F(SingleInstanceTest, AFirstThatLetsSendersWaitLongerTakesALateTurnsMessage) {
    auto monotonic = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    // When the whole message is in (its deadline has been weighed by then).
    std::promise<double> arrived;
    auto first = std::make_unique<SingleInstance>(store);
    first->setHandOverTimeout(3600);
    ASSERT_EQ(first->claimOrHandOver(""), SingleInstance::Role::Primary);
    std::string error;
    ASSERT_TRUE(first->listen(
        RunLoop::main(),
        [&](const std::string&) {
            arrived.set_value(monotonic());
            return true;
        },
        [this](const std::string& m) {
            received.push_back(m);
            return true;
        },
        &error))
        << error;
    std::atomic<bool> done{false};
    SingleInstance::Role role = SingleInstance::Role::Alone;
    std::string why;
    std::thread second([&] {
        SingleInstance s(store);
        role = s.claimOrHandOver("quenlo://patient", &why, 3600);
        done = true;
    });
    std::future<double> came = arrived.get_future();
    const bool cameInTime = came.wait_for(std::chrono::duration<double>(test::testSecondsLeft())) ==
                            std::future_status::ready;
    if (cameInTime) {
        // The loop does not turn until the default time has passed since then.
        const double until = came.get() + SingleInstance::kHandOverTimeout + 0.5;
        for (double now = monotonic(); now < until; now = monotonic())
            std::this_thread::sleep_for(std::chrono::duration<double>(until - now));
        test::runUntil([&] { return done.load(); });
    } else {
        first.reset();  // the sender then takes the lock and ends
    }
    second.join();
    ASSERT_TRUE(cameInTime);
    EXPECT_EQ(role, SingleInstance::Role::HandedOver) << why;
    EXPECT_EQ(received, std::vector<std::string>{"quenlo://patient"});
}

// The window closes in the very turn in which the loop takes a message: its sender is
// still told that it was taken (and does not start in the first's place with it).
TEST_F(SingleInstanceTest, AMessageTakenAsTheFirstStopsListeningIsAnswered) {
    SingleInstance first(store);
    ASSERT_EQ(first.claimOrHandOver(""), SingleInstance::Role::Primary);
    std::string error;
    ASSERT_TRUE(first.listen(
        RunLoop::main(), nullptr,
        [&](const std::string& m) {
            received.push_back(m);
            first.stopListening();
            return true;
        },
        &error))
        << error;
    EXPECT_EQ(handOver("quenlo://last"), SingleInstance::Role::HandedOver);
    EXPECT_EQ(received, std::vector<std::string>{"quenlo://last"});
}

// Senders that connect and say nothing hold up no one: the next sender is served beside
// them, and at most kMaxConnections are served at once; more wait for a place, which a
// silent one gives up after the read limit.
TEST_F(SingleInstanceTest, SilentSendersHoldUpNoOne) {
    SingleInstance first(store);
    startFirst(first);
    std::vector<int> silent;
    // All but one place taken, one of them with half a header.
    for (size_t i = 0; i + 1 < SingleInstance::kMaxConnections; ++i) silent.push_back(connectTo(first.socketPath()));
    ASSERT_EQ(::send(silent.back(), "QLN", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(handOver("quenlo://beside"), SingleInstance::Role::HandedOver);
    // Every place taken, and the backlog as full as it gets.
    for (size_t i = 0; i < 4 * SingleInstance::kMaxConnections; ++i)
        if (int fd = connectTo(first.socketPath(), false); fd >= 0) silent.push_back(fd);
    EXPECT_GT(silent.size(), SingleInstance::kMaxConnections);
    EXPECT_EQ(handOver("quenlo://after-them"), SingleInstance::Role::HandedOver);
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(received, (std::vector<std::string>{"quenlo://beside", "quenlo://after-them"}));
}

// A first one that is quitting stops listening at once; a sender that comes meanwhile
// waits for it to be gone and then takes its place.
TEST_F(SingleInstanceTest, ASenderTakesThePlaceOfAFirstThatIsQuitting) {
    auto first = std::make_unique<SingleInstance>(store);
    startFirst(*first);
    first->stopListening();
    struct stat st;
    EXPECT_NE(::stat(first->socketPath().c_str(), &st), 0);
    std::atomic<bool> done{false};
    SingleInstance::Role role = SingleInstance::Role::Alone;
    std::thread second([&] {
        SingleInstance s(store);
        role = s.claimOrHandOver("quenlo://next");
        done = true;
    });
    RunLoop::main().runFor(0.3);
    EXPECT_FALSE(done.load());  // the lock is still held
    first.reset();
    second.join();
    EXPECT_EQ(role, SingleInstance::Role::Primary);
    EXPECT_TRUE(received.empty());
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
    // The magic, the length and the sender's deadline (ms on the monotonic clock: a
    // minute from now unless given).
    auto header = [](uint32_t n, uint64_t deadlineMs = 0) {
        if (deadlineMs == 0) {
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            deadlineMs = uint64_t(ts.tv_sec + 60) * 1000;
        }
        std::string h = "QLN2";
        for (int shift : {24, 16, 8, 0}) h += char((n >> shift) & 255);
        for (int shift = 56; shift >= 0; shift -= 8) h += char((deadlineMs >> shift) & 255);
        return h;
    };
    EXPECT_EQ(sendRaw("GET / HTTP/1.0\r\n\r\n", true), "");               // not ours: closed
    EXPECT_EQ(sendRaw(header(1u << 30), false), "N");                     // far too long
    EXPECT_EQ(sendRaw(header(SingleInstance::kMaxMessage + 1), false), "N");
    EXPECT_EQ(sendRaw(header(10) + "short", true), "");                    // cut short
    EXPECT_EQ(sendRaw(header(5) + std::string("a\0b/c", 5), true), "N");  // a NUL inside
    EXPECT_EQ(sendRaw(header(8, 1) + "quenlo:/", false), "L");            // its deadline passed
    EXPECT_EQ(sendRaw("QLN1" + header(8).substr(4, 4) + "quenlo:/", true), "");  // an older form
    // The first goes on serving.
    EXPECT_EQ(handOver("quenlo://after"), SingleInstance::Role::HandedOver);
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
