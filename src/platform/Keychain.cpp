#include "platform/Keychain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/Paths.h"
#include "platform/SecretService.h"
#include "platform/StandardInstance.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"

namespace ql {

// The file is a property list: {"version": 1, "items": [{"service", "account", "secret"}]},
// the secret stored as data, plus "movedToSecretService": true once items went to the
// Secret Service, "keyringDeclined": true while the keyring could not make a default
// collection when asked, and "toldKeptInFile": the reason for which the user last saw that
// the file keeps the items. It is written whole, atomically, with mode 0600 in a folder
// of mode 0700.

struct Keychain::FileState {
    struct Item {
        std::string service, account;
        Bytes secret;
    };
    std::vector<Item> items;
    bool moved = false;
    bool declined = false;
    std::string told;
};

namespace {

std::string defaultPath() { return dataDir() + "/keychain.plist"; }

// Set while the process exits: nothing is remembered or told any more.
std::atomic<bool> g_exiting{false};

// Never destroyed: its thread may still wait on the Secret Service when the process ends.
StandardInstance<Keychain>& standardInstance() {
    static auto* s = new StandardInstance<Keychain>(defaultPath, [](const std::string& path) {
        return Keychain::makeStandard(path);
    });
    return *s;
}

using Reason = KeychainNotice::Reason;

// The reason told, as the file keeps it.
const char* toldCode(Reason r) {
    switch (r) {
        case Reason::NoBus: return "no-bus";
        case Reason::NoKeyring: return "no-keyring";
        case Reason::NoDefaultKeyring: return "declined";
        case Reason::Failed: return "failed";
    }
    return "failed";
}

// For the log and lastProblem().
std::string describe(Reason r, const std::string& detail) {
    switch (r) {
        case Reason::NoBus: return "no session bus";
        case Reason::NoKeyring: return "no keyring is running";
        case Reason::NoDefaultKeyring: return "the keyring has no default keyring and made none";
        case Reason::Failed: return detail;
    }
    return detail;
}

}  // namespace

Keychain& Keychain::standard() { return standardInstance().get(); }

std::unique_ptr<Keychain> Keychain::makeStandard(const std::string& path) {
    auto k = std::make_unique<Keychain>(path, KeychainStore::SecretServiceOrFile);
    k->standard_ = true;
    return k;
}

void Keychain::setStandardPath(const std::string& path) {
    standardInstance().setPath(path, [](Keychain& k, const std::string& p) {
        std::lock_guard<std::mutex> m(k.m_);
        k.path_ = p;
        k.cleaned_ = false;
        if (k.backend_ == Backend::SecretService) k.backend_ = Backend::Unknown;
    });
}

Keychain::Keychain(std::string path, KeychainStore store) : path_(std::move(path)), store_(store) {
    atOnce_ = store_ == KeychainStore::File;
}

Keychain::~Keychain() {
    {
        std::lock_guard<std::mutex> l(jobsMutex_);
        stopping_ = true;
    }
    jobsCv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool Keychain::perform(std::function<void()> job) {
    std::lock_guard<std::mutex> l(jobsMutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (!worker_.joinable()) {
        if (standard_) {
            // The process does not end under a job at work: what it uses goes at exit.
            // Waiting jobs are dropped, and a prompt left open is given up.
            std::atexit([] {
                g_exiting = true;
                Keychain& k = standard();
                {
                    std::lock_guard<std::mutex> lock(k.jobsMutex_);
                    k.stopping_ = true;
                    k.jobs_.clear();
                }
                k.jobsCv_.notify_all();
                secretservice::cancelPending();
                if (k.worker_.joinable()) k.worker_.join();
            });
        }
        worker_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(jobsMutex_);
            for (;;) {
                jobsCv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // stopping, and every job ran
                auto next = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                next();
                lock.lock();
            }
        });
    }
    jobsCv_.notify_one();
    return true;
}

void Keychain::setNoticeHandler(std::function<void(const KeychainNotice&)> handler) {
    std::lock_guard<std::mutex> l(noticeMutex_);
    noticeHandler_ = std::move(handler);
}

// Hands what was found out under the lock to the handler, once the lock is let go.
void Keychain::tell() const {
    std::vector<KeychainNotice> notices;
    std::function<void(const KeychainNotice&)> handler;
    {
        std::lock_guard<std::mutex> l(m_);
        notices.swap(notices_);
    }
    {
        std::lock_guard<std::mutex> l(noticeMutex_);
        handler = noticeHandler_;
    }
    if (handler)
        for (const auto& n : notices) handler(n);
}

// Reads the file. NotFound means "no file yet" (an empty keychain). With `forWrite`, a
// path whose folder is not a folder also counts as "no file yet": nothing can be lost
// there, and the write that follows reports the failure. A damaged file is set aside and
// counts as none; only when that fails is it reported as Corrupt.
KeychainStatus Keychain::loadState(FileState& state, bool forWrite) const {
    state = FileState{};
    Bytes bytes;
    std::string err;
    if (!readFile(path_, bytes, &err)) {
        if (errno == ENOENT || (forWrite && errno == ENOTDIR)) return KeychainStatus::NotFound;
        sysLog(LogLevel::Error, "Keychain could not be read: " + err);
        problem_ = err;
        return KeychainStatus::ReadFailed;
    }
    auto root = Value::fromPlist(bytes);
    bool damaged = !root || !root->isDict() || !(*root)["items"].isArray();
    if (!damaged) {
        for (const Value& v : (*root)["items"].array()) {
            if (!v.isDict() || !v["service"].isString() || !v["account"].isString() || !v["secret"].isData()) {
                damaged = true;
                break;
            }
            state.items.push_back({v["service"].asString(), v["account"].asString(), v["secret"].data()});
        }
    }
    if (damaged) {
        // Kept for recovery by hand; a new file takes its place, so that passwords can be
        // saved again.
        state = FileState{};
        std::string why;
        const DamagedFileCopy kept = setAsideDamagedFile(
            path_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &why);
        if (kept.name.empty()) {
            sysLog(LogLevel::Error, "Keychain file " + path_ + " is corrupt and could not be set aside (" + why + ")");
            problem_ = path_ + " is damaged";
            return KeychainStatus::Corrupt;
        }
        const bool before = kept.how == DamagedFileCopy::How::KeptBefore;
        sysLog(LogLevel::Error, "Keychain file " + path_ + " is corrupt; " +
                                    (before ? "it was kept as " + kept.name + " before" : "kept it as " + kept.name) +
                                    " and started a new one");
        KeychainNotice n;
        n.kind = KeychainNotice::Kind::DamagedFileSetAside;
        n.path = path_;
        n.aside = kept.name;
        n.keptBefore = before;
        notices_.push_back(std::move(n));
        return KeychainStatus::NotFound;
    }
    state.moved = (*root)["movedToSecretService"].asBool();
    state.declined = (*root)["keyringDeclined"].asBool();
    state.told = (*root)["toldKeptInFile"].asString();
    return KeychainStatus::Ok;
}

KeychainStatus Keychain::saveState(const FileState& state) const {
    Value root;
    root.set("version", 1);
    if (state.moved) root.set("movedToSecretService", true);
    if (state.declined) root.set("keyringDeclined", true);
    if (!state.told.empty()) root.set("toldKeptInFile", state.told);
    Value::Array list;
    for (const auto& it : state.items) {
        Value v;
        v.set("service", it.service);
        v.set("account", it.account);
        v.set("secret", it.secret);
        list.push_back(std::move(v));
    }
    root.set("items", std::move(list));
    const Bytes bytes = root.toBinaryPlist();
    std::string err;
    if (bytes.empty() || !writeFileAtomically(path_, bytes, 0600, &err)) {
        if (err.empty()) err = "cannot encode";
        sysLog(LogLevel::Error, "Keychain could not be written: " + err);
        problem_ = err;
        return KeychainStatus::WriteFailed;
    }
    return KeychainStatus::Ok;
}

bool Keychain::usesSecretService() const {
    std::lock_guard<std::mutex> l(m_);
    return backend_ == Backend::SecretService;
}

// The file keeps the items for the rest of the run (this is called once a run). The user
// hears why, unless an earlier run's user saw it.
void Keychain::fallBackToFile(Reason reason, const std::string& detail, bool tell) const {
    const std::string why = describe(reason, detail);
    backend_ = Backend::File;
    atOnce_ = true;
    if (g_exiting) return;  // a call cancelled at exit says nothing of the keyring
    secretServiceProblem_ = why;
    sysLog(LogLevel::Info, "The Secret Service cannot be used (" + why + "); secrets are kept in " + path_);
    if (!tell) return;
    FileState fs;
    std::string keepProblem = problem_;
    KeychainStatus st = loadState(fs, true);
    problem_ = keepProblem;
    // Items the keyring holds cannot be read now: whoever reads them tells the user.
    if ((st != KeychainStatus::Ok && st != KeychainStatus::NotFound) || fs.moved || fs.told == toldCode(reason)) return;
    // Remembered in the file only once the user has seen it (noticeSeen).
    KeychainNotice n;
    n.kind = KeychainNotice::Kind::KeptInFile;
    n.reason = reason;
    n.detail = detail;
    n.path = path_;
    notices_.push_back(std::move(n));
}

void Keychain::noticeSeen(const KeychainNotice& notice) {
    if (notice.kind != KeychainNotice::Kind::KeptInFile) return;
    {
        std::lock_guard<std::mutex> l(m_);
        if (g_exiting || notice.path != path_) return;
        FileState fs;
        const std::string keepProblem = problem_;
        const KeychainStatus st = loadState(fs, true);
        // Items that went to the keyring since have nothing to tell any more.
        if ((st == KeychainStatus::Ok || st == KeychainStatus::NotFound) && !fs.moved &&
            fs.told != toldCode(notice.reason)) {
            fs.told = toldCode(notice.reason);
            saveState(fs);  // when that fails the user is told again next time
        }
        problem_ = keepProblem;
    }
    tell();
}

// Storing asks at most to unlock the keyring when it has a default collection; without
// one it asks the user to make one, which is not asked again once it failed.
bool Keychain::mayStoreInKeyring() const { return hasDefaultCollection_ || !declined_; }

// An item went to the keyring: the file says so from now on.
void Keychain::keyringStored() const {
    hasDefaultCollection_ = true;
    if (marked_ && !declined_) return;
    FileState fs;
    KeychainStatus st = loadState(fs, true);
    if (st != KeychainStatus::Ok && st != KeychainStatus::NotFound) return;
    fs.moved = true;
    fs.declined = false;
    fs.told.clear();
    // Without the mark a later run without the Secret Service would take an item in the
    // keyring for one that does not exist (and make a new password key).
    if (saveState(fs) == KeychainStatus::Ok) {
        marked_ = true;
        declined_ = false;
    }
}

void Keychain::keyringRefused(const std::string& why) const {
    if (hasDefaultCollection_) {
        fallBackToFile(Reason::Failed, why, true);
        return;
    }
    if (g_exiting) {
        fallBackToFile(Reason::Failed, why, false);
        return;
    }
    // The keyring asked for a default collection and none was made: remembered, so that
    // later runs do not ask again while there is none.
    declined_ = true;
    FileState fs;
    KeychainStatus st = loadState(fs, true);
    if ((st == KeychainStatus::Ok || st == KeychainStatus::NotFound) && !fs.declined) {
        fs.declined = true;
        saveState(fs);
    }
    fallBackToFile(Reason::NoDefaultKeyring, why, true);
}

// Called under the lock before each operation. At the first, looks (without starting
// anything) for a keyring on the session bus and moves the file's items there; any
// failure leaves the file in charge for the rest of the run.
bool Keychain::secretServiceUsable() const {
    if (store_ == KeychainStore::File || backend_ == Backend::File) return false;
    if (backend_ == Backend::SecretService) return true;
    FileState fs;
    KeychainStatus st = loadState(fs, false);
    if (st == KeychainStatus::ReadFailed || st == KeychainStatus::Corrupt) {
        // Its items cannot be moved, and the keyring must not start without them.
        fallBackToFile(Reason::Failed, problem_, false);
        return false;
    }
    const secretservice::Probe p = secretservice::probe();
    switch (p.state) {
        case secretservice::Probe::State::Ready: break;
        case secretservice::Probe::State::NoBus: fallBackToFile(Reason::NoBus, p.error, true); return false;
        case secretservice::Probe::State::NoKeyring: fallBackToFile(Reason::NoKeyring, p.error, true); return false;
        case secretservice::Probe::State::Failed: fallBackToFile(Reason::Failed, p.error, true); return false;
    }
    hasDefaultCollection_ = p.hasDefaultCollection;
    declined_ = fs.declined;
    marked_ = fs.moved;
    if (!fs.items.empty()) {
        if (!mayStoreInKeyring()) {
            fallBackToFile(Reason::NoDefaultKeyring, "", true);
            return false;
        }
        std::string err;
        for (const auto& it : fs.items) {
            if (secretservice::store(it.service, it.account, it.secret, err) != secretservice::Result::Ok) {
                keyringRefused(err);
                return false;
            }
        }
        hasDefaultCollection_ = true;
        fs.items.clear();
        fs.moved = true;
        fs.declined = false;
        fs.told.clear();
        if (saveState(fs) != KeychainStatus::Ok) {
            fallBackToFile(Reason::Failed, problem_, false);
            return false;
        }
        marked_ = true;
        declined_ = false;
        sysLog(LogLevel::Info, "Moved the keychain's items to the Secret Service");
    }
    backend_ = Backend::SecretService;
    atOnce_ = false;
    return true;
}

KeychainStatus Keychain::read(const std::string& service, const std::string& account, Bytes& secret) const {
    KeychainStatus result;
    {
        std::lock_guard<std::mutex> l(m_);
        result = [&] {
            problem_.clear();
            if (!cleaned_) {
                // Temporary files of a write that was killed hold secrets too.
                removeStaleTemporaryFiles(path_);
                cleaned_ = true;
            }
            if (secretServiceUsable()) {
                std::string err;
                switch (secretservice::lookup(service, account, secret, err)) {
                    case secretservice::Result::Ok: return KeychainStatus::Ok;
                    case secretservice::Result::NotFound: {
                        // A locked keyring whose prompt was dismissed finds nothing: that is
                        // not an absent item.
                        const secretservice::Probe p = secretservice::probe();
                        if (!(p.state == secretservice::Probe::State::Ready && p.defaultCollectionLocked))
                            return KeychainStatus::NotFound;
                        fallBackToFile(Reason::Failed, "the keyring is locked", true);
                        break;
                    }
                    case secretservice::Result::Failed: fallBackToFile(Reason::Failed, err, true); break;
                }
            }
            FileState fs;
            KeychainStatus st = loadState(fs, false);
            if (st == KeychainStatus::NotFound) return movedAway(false);
            if (st != KeychainStatus::Ok) return st;
            for (const auto& it : fs.items) {
                if (it.service == service && it.account == account) {
                    secret = it.secret;
                    return KeychainStatus::Ok;
                }
            }
            return movedAway(fs.moved || marked_);
        }();
    }
    tell();
    return result;
}

KeychainStatus Keychain::write(const std::string& service, const std::string& account, const Bytes& secret) {
    KeychainStatus result;
    {
        std::lock_guard<std::mutex> l(m_);
        result = [&] {
            problem_.clear();
            // An item's names are texts of the file and of the keyring's attributes, which
            // end at a NUL: such a name would read back as another, or not at all.
            if (service.find('\0') != std::string::npos || account.find('\0') != std::string::npos) {
                problem_ = "the account name holds a NUL character";
                sysLog(LogLevel::Error, "Keychain item not stored: " + problem_);
                return KeychainStatus::WriteFailed;
            }
            if (secretServiceUsable()) {
                if (!mayStoreInKeyring()) {
                    fallBackToFile(Reason::NoDefaultKeyring, "", true);
                } else {
                    std::string err;
                    if (secretservice::store(service, account, secret, err) == secretservice::Result::Ok) {
                        keyringStored();
                        return KeychainStatus::Ok;
                    }
                    keyringRefused(err);
                }
            }
            FileState fs;
            KeychainStatus st = loadState(fs, true);
            // A file we cannot read is never replaced: that would lose its other items.
            if (st == KeychainStatus::ReadFailed || st == KeychainStatus::Corrupt) return st;
            if (marked_) fs.moved = true;
            bool found = false;
            for (auto& it : fs.items) {
                if (it.service == service && it.account == account) {
                    it.secret = secret;
                    found = true;
                }
            }
            if (!found) fs.items.push_back({service, account, secret});
            return saveState(fs);
        }();
    }
    tell();
    return result;
}

KeychainStatus Keychain::remove(const std::string& service, const std::string& account) {
    KeychainStatus result;
    {
        std::lock_guard<std::mutex> l(m_);
        result = [&] {
            problem_.clear();
            if (secretServiceUsable()) {
                std::string err;
                switch (secretservice::clear(service, account, err)) {
                    case secretservice::Result::Ok: return KeychainStatus::Ok;
                    case secretservice::Result::NotFound: return KeychainStatus::NotFound;
                    case secretservice::Result::Failed: fallBackToFile(Reason::Failed, err, true); break;
                }
            }
            FileState fs;
            KeychainStatus st = loadState(fs, false);
            if (st == KeychainStatus::NotFound) return movedAway(false);
            if (st != KeychainStatus::Ok) return st;
            size_t before = fs.items.size();
            std::erase_if(fs.items, [&](const auto& it) { return it.service == service && it.account == account; });
            if (fs.items.size() == before) return movedAway(fs.moved || marked_);
            return saveState(fs);
        }();
    }
    tell();
    return result;
}

// An item missing from a file whose items went to the Secret Service may well be there.
KeychainStatus Keychain::movedAway(bool moved) const {
    if (!moved) return KeychainStatus::NotFound;
    away_ = true;
    problem_ = "the desktop's keyring cannot be used";
    if (!secretServiceProblem_.empty()) problem_ += ": " + secretServiceProblem_;
    return KeychainStatus::ReadFailed;
}

bool Keychain::itemsAway() const {
    std::lock_guard<std::mutex> l(m_);
    return away_;
}

std::string Keychain::lastProblem() const {
    std::lock_guard<std::mutex> l(m_);
    return problem_;
}

KeychainStatus Keychain::readString(const std::string& service, const std::string& account, std::string& out) const {
    Bytes b;
    KeychainStatus st = read(service, account, b);
    if (st == KeychainStatus::Ok) out.assign(b.begin(), b.end());
    return st;
}

KeychainStatus Keychain::writeString(const std::string& service, const std::string& account, const std::string& s) {
    return write(service, account, Bytes(s.begin(), s.end()));
}

}  // namespace ql
