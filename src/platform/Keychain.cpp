#include "platform/Keychain.h"

#include <cerrno>
#include <memory>

#include "platform/Paths.h"
#include "platform/SecretService.h"
#include "platform/StandardInstance.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"

namespace ql {

// The file is a property list: {"version": 1, "items": [{"service", "account", "secret"}]},
// the secret stored as data, plus "movedToSecretService": true once its items went to the
// Secret Service. It is written whole, atomically, with mode 0600 in a folder of mode 0700.

namespace {

std::string defaultPath() { return dataDir() + "/keychain.plist"; }

StandardInstance<Keychain>& standardInstance() {
    static StandardInstance<Keychain> s(defaultPath, [](const std::string& path) {
        return std::make_unique<Keychain>(path, KeychainStore::SecretServiceOrFile);
    });
    return s;
}

struct Item {
    std::string service, account;
    Bytes secret;
};

// Reads every item. NotFound means "no file yet" (an empty keychain). With `forWrite`, a
// path whose folder is not a folder also counts as "no file yet": nothing can be lost
// there, and the write that follows reports the failure.
KeychainStatus loadItems(const std::string& path, std::vector<Item>& items, bool& moved, bool forWrite,
                         std::string& problem) {
    items.clear();
    moved = false;
    Bytes bytes;
    std::string err;
    if (!readFile(path, bytes, &err)) {
        if (errno == ENOENT || (forWrite && errno == ENOTDIR)) return KeychainStatus::NotFound;
        sysLog(LogLevel::Error, "Keychain could not be read: " + err);
        problem = err;
        return KeychainStatus::ReadFailed;
    }
    auto root = Value::fromPlist(bytes);
    if (!root || !root->isDict() || !(*root)["items"].isArray()) {
        sysLog(LogLevel::Error, "Keychain file " + path + " is corrupt");
        problem = path + " is damaged";
        return KeychainStatus::Corrupt;
    }
    for (const Value& v : (*root)["items"].array()) {
        if (!v.isDict() || !v["service"].isString() || !v["account"].isString() || !v["secret"].isData()) {
            sysLog(LogLevel::Error, "Keychain file " + path + " holds a malformed item");
            problem = path + " is damaged";
            items.clear();
            return KeychainStatus::Corrupt;
        }
        items.push_back({v["service"].asString(), v["account"].asString(), v["secret"].data()});
    }
    moved = (*root)["movedToSecretService"].asBool();
    return KeychainStatus::Ok;
}

KeychainStatus saveItems(const std::string& path, const std::vector<Item>& items, bool moved,
                         std::string& problem) {
    Value root;
    root.set("version", 1);
    if (moved) root.set("movedToSecretService", true);
    Value::Array list;
    for (const Item& it : items) {
        Value v;
        v.set("service", it.service);
        v.set("account", it.account);
        v.set("secret", it.secret);
        list.push_back(std::move(v));
    }
    root.set("items", std::move(list));
    const Bytes bytes = root.toBinaryPlist();
    std::string err;
    if (bytes.empty() || !writeFileAtomically(path, bytes, 0600, &err)) {
        if (err.empty()) err = "cannot encode";
        sysLog(LogLevel::Error, "Keychain could not be written: " + err);
        problem = err;
        return KeychainStatus::WriteFailed;
    }
    return KeychainStatus::Ok;
}

}  // namespace

Keychain& Keychain::standard() { return standardInstance().get(); }

void Keychain::setStandardPath(const std::string& path) {
    standardInstance().setPath(path, [](Keychain& k, const std::string& p) {
        std::lock_guard<std::mutex> m(k.m_);
        k.path_ = p;
        k.cleaned_ = false;
        if (k.backend_ == Backend::SecretService) k.backend_ = Backend::Unknown;
    });
}

Keychain::Keychain(std::string path, KeychainStore store) : path_(std::move(path)), store_(store) {}

bool Keychain::usesSecretService() const {
    std::lock_guard<std::mutex> l(m_);
    return backend_ == Backend::SecretService;
}

void Keychain::fallBackToFile(const std::string& why) const {
    backend_ = Backend::File;
    secretServiceProblem_ = why;
    sysLog(LogLevel::Info, "The Secret Service cannot be used (" + why + "); secrets are kept in " + path_);
}

// Called under the lock before each operation. At the first, moves the file's items to
// the Secret Service; any failure there leaves the file in charge for the rest of the run.
bool Keychain::secretServiceUsable() const {
    if (store_ == KeychainStore::File || backend_ == Backend::File) return false;
    if (backend_ == Backend::SecretService) return true;
    std::vector<Item> items;
    bool moved = false;
    std::string fileProblem;
    KeychainStatus st = loadItems(path_, items, moved, false, fileProblem);
    if (st == KeychainStatus::ReadFailed || st == KeychainStatus::Corrupt) {
        // Its items cannot be moved, and the keyring must not start without them.
        fallBackToFile(fileProblem);
        return false;
    }
    std::string err;
    for (const Item& it : items) {
        if (secretservice::store(it.service, it.account, it.secret, err) != secretservice::Result::Ok) {
            fallBackToFile(err);
            return false;
        }
    }
    if (items.empty()) {
        // Nothing to move: one question tells whether the service is there at all.
        Bytes none;
        if (secretservice::lookup("", "", none, err) == secretservice::Result::Failed) {
            fallBackToFile(err);
            return false;
        }
    }
    if (!moved || !items.empty()) {
        // The mark keeps a later run without the Secret Service from taking an item in
        // the keyring for one that does not exist (and making a new password key).
        if (saveItems(path_, {}, true, fileProblem) != KeychainStatus::Ok) {
            fallBackToFile(fileProblem);
            return false;
        }
    }
    if (!items.empty())
        sysLog(LogLevel::Info, "Moved " + std::to_string(items.size()) + " keychain items to the Secret Service");
    backend_ = Backend::SecretService;
    return true;
}

KeychainStatus Keychain::read(const std::string& service, const std::string& account, Bytes& secret) const {
    std::lock_guard<std::mutex> l(m_);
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
            case secretservice::Result::NotFound: return KeychainStatus::NotFound;
            case secretservice::Result::Failed: fallBackToFile(err); break;
        }
    }
    std::vector<Item> items;
    bool moved = false;
    KeychainStatus st = loadItems(path_, items, moved, false, problem_);
    if (st != KeychainStatus::Ok) return st;
    for (const Item& it : items) {
        if (it.service == service && it.account == account) {
            secret = it.secret;
            return KeychainStatus::Ok;
        }
    }
    return movedAway(moved);
}

KeychainStatus Keychain::write(const std::string& service, const std::string& account, const Bytes& secret) {
    std::lock_guard<std::mutex> l(m_);
    problem_.clear();
    if (secretServiceUsable()) {
        std::string err;
        if (secretservice::store(service, account, secret, err) == secretservice::Result::Ok)
            return KeychainStatus::Ok;
        fallBackToFile(err);
    }
    std::vector<Item> items;
    bool moved = false;
    KeychainStatus st = loadItems(path_, items, moved, true, problem_);
    // A file we cannot read or parse is never replaced: that would lose its other items.
    if (st == KeychainStatus::ReadFailed || st == KeychainStatus::Corrupt) return st;
    bool found = false;
    for (Item& it : items) {
        if (it.service == service && it.account == account) {
            it.secret = secret;
            found = true;
        }
    }
    if (!found) items.push_back({service, account, secret});
    return saveItems(path_, items, moved, problem_);
}

KeychainStatus Keychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> l(m_);
    problem_.clear();
    if (secretServiceUsable()) {
        std::string err;
        switch (secretservice::clear(service, account, err)) {
            case secretservice::Result::Ok: return KeychainStatus::Ok;
            case secretservice::Result::NotFound: return KeychainStatus::NotFound;
            case secretservice::Result::Failed: fallBackToFile(err); break;
        }
    }
    std::vector<Item> items;
    bool moved = false;
    KeychainStatus st = loadItems(path_, items, moved, false, problem_);
    if (st != KeychainStatus::Ok) return st;
    size_t before = items.size();
    std::erase_if(items, [&](const Item& it) { return it.service == service && it.account == account; });
    if (items.size() == before) return movedAway(moved);
    return saveItems(path_, items, moved, problem_);
}

// An item missing from a file whose items went to the Secret Service may well be there.
KeychainStatus Keychain::movedAway(bool moved) const {
    if (!moved) return KeychainStatus::NotFound;
    problem_ = "the desktop's keyring cannot be used";
    if (!secretServiceProblem_.empty()) problem_ += ": " + secretServiceProblem_;
    return KeychainStatus::ReadFailed;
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
