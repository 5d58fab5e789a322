/*
 * Keeps links and files in a property list between two runs, and puts the text of links with
 * passwords in the keychain. Saving sorts the links on the calling thread, then one job on the
 * keychain's thread reads the old entries, appends the new ones and writes the file whole.
 * Restoring reads in one job, hands the result to the caller's loop, and cleans up in a second job
 * once the receiver has accepted it. The jobs hold copies of the path and a pointer to the
 * keychain, so they don't need the KeptURLs object, but the keychain must outlive them.
 */
#include "shell/KeptURLs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "platform/Keychain.h"
#include "platform/PlistXml.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace ql {

namespace {

// The file's entries, one dictionary each:
//   {"url": <the link or file, as bytes>}
//   {"item": <the keychain account of a link that carries a password>, "name": <its computer>}
//   {"notKept": <the computer of a link that carried a password and could not be kept>}
constexpr const char* kURL = "url";
constexpr const char* kItem = "item";
constexpr const char* kName = "name";
constexpr const char* kNotKept = "notKept";

// Restoring passes over Missing in silence, but logs Damaged and removes the file. Saving starts
// from an empty list in both cases.
enum class Read { Missing, Damaged, Ok };

// What the file holds; only whole, well-formed entries, at most kMaxEntries. The file is
// read only when it is a regular file of the user's no larger than kMaxFileSize.
Read readEntries(const std::string& path, Value::Array& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // With O_NOFOLLOW a symbolic link fails to open too and counts as Damaged; just a name that
    // does not exist is Missing.
    if (fd < 0) return errno == ENOENT ? Read::Missing : Read::Damaged;
    struct stat st;
    // The checks look at the opened descriptor and not at the path, so they hold for the very file
    // that is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > off_t(KeptURLs::kMaxFileSize)) {
        ::close(fd);
        return Read::Damaged;
    }
    std::string text(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // An interrupted read is tried again and a short one goes on from `got`. Any other error
        // ends the loop like the end of the file, and the parser judges what was read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    // A file that shrank after fstat gives fewer bytes; without this the parser would see trailing
    // NULs.
    text.resize(got);
    auto v = plistxml::parse(text);
    if (!v || !v->isArray()) return Read::Damaged;
    for (const Value& e : v->array()) {
        if (out.size() >= KeptURLs::kMaxEntries) break;
        if (!e.isDict()) continue;
        // The first kind that fits decides, in the order in which restore tests them. A notKept
        // name may be empty, since passwordLinkName gives an empty one for a link it cannot parse.
        if (e[kURL].isData() && !e[kURL].data().empty()) out.push_back(e);
        else if (e[kItem].isString() && !e[kItem].asString().empty()) out.push_back(e);
        else if (e[kNotKept].isString()) out.push_back(e);
    }
    return Read::Ok;
}

bool writeEntries(const std::string& path, const Value::Array& entries) {
    std::string text = plistxml::document(Value(entries));
    std::string error;
    if (!text.empty() && writeFileAtomically(path, text, 0600, &error)) return true;
    Logger::sharedLogger().error("Could not keep the links that were not opened yet (" + error + ")");
    return false;
}

// The high four bits come first: 0x3f becomes "3f", so 16 random bytes make an account name of 32
// characters.
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace

KeptURLs::KeptURLs(std::string path, Keychain& keychain, PasswordLinkName passwordLinkName)
    : path_(std::move(path)), keychain_(keychain), passwordLinkName_(std::move(passwordLinkName)) {}

std::shared_future<bool> KeptURLs::keep(std::vector<std::string> urls) {
    struct Link {
        std::string url;
        std::optional<std::string> passwordName;  // set: it carries a password
    };
    std::vector<Link> links;
    for (auto& u : urls) links.push_back({u, passwordLinkName_ ? passwordLinkName_(u) : std::nullopt});
    // A promise cannot be copied; the shared pointer leaves the job copyable and keeps the promise
    // alive until the job has set it.
    auto done = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> kept = done->get_future().share();
    // An account name for each item, drawn here: the random source may be gone when the
    // keychain's thread runs at exit.
    std::vector<std::string> accounts;
    // A plain link gets an empty name, so that accounts[i] belongs to links[i] throughout.
    for (const auto& l : links) accounts.push_back(l.passwordName ? hex(secureRandomBytes(16)) : "");
    Keychain* keychain = &keychain_;
    keychain_.perform([path = path_, keychain, links = std::move(links), accounts = std::move(accounts), done] {
        Value::Array entries;
        if (readEntries(path, entries) == Read::Damaged) entries.clear();
        // Turns false when a password link could not be stored, even if the file itself is then
        // written well.
        bool safe = true;
        std::vector<std::string> stored;
        for (size_t i = 0; i < links.size(); ++i) {
            const Link& l = links[i];
            Value e;
            if (!l.passwordName) {
                e.set(kURL, Bytes(l.url.begin(), l.url.end()));
            } else if (keychain->write(kKeychainService, accounts[i], Bytes(l.url.begin(), l.url.end())) ==
                       KeychainStatus::Ok) {
                e.set(kItem, accounts[i]);
                e.set(kName, *l.passwordName);
                // Remembered so that these items can be taken back if the file cannot be written.
                stored.push_back(accounts[i]);
            } else {
                Logger::sharedLogger().error("A link that carries a password could not be kept for the next start");
                e.set(kNotKept, *l.passwordName);
                safe = false;
            }
            if (entries.size() < kMaxEntries) entries.push_back(std::move(e));
        }
        if (!writeEntries(path, entries)) {
            // No entry would name these items, so no later start could find or remove them.
            for (const auto& a : stored) keychain->remove(kKeychainService, a);
            done->set_value(false);
            return;
        }
        Logger::sharedLogger().info("Kept " + std::to_string(links.size()) + " links and files for the next start");
        done->set_value(safe);
    });
    return kept;
}

void KeptURLs::restore(std::function<bool(const Taken&)> take) {
    // Taken before the job is posted: inside the job, the current loop would no longer be the
    // caller's.
    const uint64_t loop = RunLoop::current().id();
    Keychain* keychain = &keychain_;
    keychain_.perform([path = path_, keychain, loop, take = std::move(take)] {
        Value::Array entries;
        const Read read = readEntries(path, entries);
        if (read == Read::Missing) return;
        if (read == Read::Damaged) {
            Logger::sharedLogger().error("The links kept from the last time could not be read; they are dropped");
            ::unlink(path.c_str());
            return;
        }
        Taken taken;
        std::vector<std::string> items;  // read, to be removed once taken
        Value::Array remaining;          // cannot be read now: for a later start
        for (const Value& e : entries) {
            if (e[kURL].isData()) {
                const Bytes& b = e[kURL].data();
                taken.urls.emplace_back(b.begin(), b.end());
            } else if (e[kItem].isString()) {
                Bytes secret;
                const std::string account = e[kItem].asString();
                switch (keychain->read(kKeychainService, account, secret)) {
                    case KeychainStatus::Ok:
                        taken.urls.emplace_back(secret.begin(), secret.end());
                        items.push_back(account);
                        break;
                    // The item is gone for good, so the user is told of the link by its computer's
                    // name. Other failures may pass, and their entries stay for a later start.
                    case KeychainStatus::NotFound: taken.notKept.push_back(e[kName].asString()); break;
                    default:
                        Logger::sharedLogger().error("A link kept from the last time cannot be read from the keychain now");
                        remaining.push_back(e);
                        break;
                }
            } else {
                taken.notKept.push_back(e[kNotKept].asString());
            }
        }
        // Nothing to hand over. Entries that could not be read now are still in the file, which
        // has not been touched.
        if (taken.urls.empty() && taken.notKept.empty()) return;
        RunLoop::performOn(loop, [path, keychain, take, taken, items, remaining] {
            // A refusal, such as from a delegate already gone, leaves file and items as they are
            // for the next start.
            if (!take(taken)) return;
            // Gone before anything is kept again (the keychain's thread runs in order).
            keychain->perform([path, keychain, items, remaining] {
                for (const auto& a : items) keychain->remove(kKeychainService, a);
                // With one plain link, one item read and one unreadable item, the file is
                // rewritten with just the third entry.
                if (remaining.empty()) ::unlink(path.c_str());
                else writeEntries(path, remaining);
            });
        });
    });
}

}  // namespace ql
