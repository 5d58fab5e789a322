#include "platform/Keychain.h"

#include <cerrno>
#include <memory>

#include "platform/Paths.h"
#include "platform/StandardInstance.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"

namespace ql {

// The file is a property list: {"version": 1, "items": [{"service", "account", "secret"}]},
// the secret stored as data. It is written whole, atomically, with mode 0600 in a folder of
// mode 0700.

namespace {

std::string defaultPath() { return dataDir() + "/keychain.plist"; }

StandardInstance<Keychain>& standardInstance() {
    static StandardInstance<Keychain> s(defaultPath);
    return s;
}

struct Item {
    std::string service, account;
    Bytes secret;
};

// Reads every item. NotFound means "no file yet" (an empty keychain). With `forWrite`, a
// path whose folder is not a folder also counts as "no file yet": nothing can be lost
// there, and the write that follows reports the failure.
KeychainStatus loadItems(const std::string& path, std::vector<Item>& items, bool forWrite, std::string& problem) {
    items.clear();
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
    return KeychainStatus::Ok;
}

KeychainStatus saveItems(const std::string& path, const std::vector<Item>& items, std::string& problem) {
    Value root;
    root.set("version", 1);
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
    });
}

Keychain::Keychain(std::string path) : path_(std::move(path)) {}

KeychainStatus Keychain::read(const std::string& service, const std::string& account, Bytes& secret) const {
    std::lock_guard<std::mutex> l(m_);
    problem_.clear();
    if (!cleaned_) {
        // Temporary files of a write that was killed hold secrets too.
        removeStaleTemporaryFiles(path_);
        cleaned_ = true;
    }
    std::vector<Item> items;
    KeychainStatus st = loadItems(path_, items, false, problem_);
    if (st != KeychainStatus::Ok) return st;
    for (const Item& it : items) {
        if (it.service == service && it.account == account) {
            secret = it.secret;
            return KeychainStatus::Ok;
        }
    }
    return KeychainStatus::NotFound;
}

KeychainStatus Keychain::write(const std::string& service, const std::string& account, const Bytes& secret) {
    std::lock_guard<std::mutex> l(m_);
    problem_.clear();
    std::vector<Item> items;
    KeychainStatus st = loadItems(path_, items, true, problem_);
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
    return saveItems(path_, items, problem_);
}

KeychainStatus Keychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> l(m_);
    problem_.clear();
    std::vector<Item> items;
    KeychainStatus st = loadItems(path_, items, false, problem_);
    if (st != KeychainStatus::Ok) return st;
    size_t before = items.size();
    std::erase_if(items, [&](const Item& it) { return it.service == service && it.account == account; });
    if (items.size() == before) return KeychainStatus::NotFound;
    return saveItems(path_, items, problem_);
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
