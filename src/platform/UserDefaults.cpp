#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/Paths.h"
#include "platform/StandardInstance.h"
#include "platform/SysLog.h"

namespace ql {

namespace {

constexpr size_t kMaxFileSize = 256u << 20;

std::string errnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool readFile(const std::string& path, Bytes& out, std::string* error) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (error) *error = errnoText("cannot open", path, err);
        errno = err;
        return false;
    }
    struct stat st;
    int bad = 0;
    if (fstat(fd, &st) != 0)
        bad = errno;
    else if (S_ISDIR(st.st_mode))
        bad = EISDIR;
    else if (!S_ISREG(st.st_mode))
        bad = EINVAL;
    else if (uint64_t(st.st_size) > kMaxFileSize)
        bad = EFBIG;
    if (bad) {
        ::close(fd);
        if (error) *error = errnoText("cannot read", path, bad);
        errno = bad;
        return false;
    }
    out.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            out.clear();
            if (error) *error = errnoText("cannot read", path, err);
            errno = err;
            return false;
        }
        if (n == 0) break;
        if (out.size() + size_t(n) > kMaxFileSize) {
            ::close(fd);
            out.clear();
            if (error) *error = errnoText("cannot read", path, EFBIG);
            errno = EFBIG;
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

bool writeFileAtomically(const std::string& path, const Bytes& bytes, unsigned mode, std::string* error) {
    auto fail = [&](const std::string& what, const std::string& p, int err) {
        if (error) *error = errnoText(what, p, err);
        errno = err;
        return false;
    };
    if (path.empty() || path.back() == '/') return fail("cannot write", path, EINVAL);
    const std::string dir = parentOf(path);
    if (!makeDirs(dir)) return fail("cannot create folder", dir, errno ? errno : ENOTDIR);

    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot create", tmpl, errno);
    const std::string tmp(name.data());
    auto abandon = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(what, tmp, err);
    };
    if (fchmod(fd, mode & 07777) != 0) return abandon("cannot set the mode of", errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon("cannot write", n < 0 ? errno : EIO);
        done += size_t(n);
    }
    if (fsync(fd) != 0) return abandon("cannot flush", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("cannot close", tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("cannot replace", path, err);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

namespace {

std::string defaultPath() { return configDir() + "/defaults.plist"; }

StandardInstance<UserDefaults>& standardInstance() {
    static StandardInstance<UserDefaults> s(defaultPath);
    return s;
}

// Reads the store's file: empty on a missing or corrupt file, with one log line.
Value::Dict loadDefaults(const std::string& path) {
    Bytes bytes;
    std::string err;
    if (!readFile(path, bytes, &err)) {
        struct stat st;
        const std::string aside = path + ".corrupt";
        if (errno == ENOENT)
            sysLog(LogLevel::Info, "No defaults file at " + path + "; starting with empty defaults");
        else if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::rename(path.c_str(), aside.c_str()) == 0)
            // A file that is there but cannot be loaded (too large, unreadable) would be
            // replaced by the next save just like a corrupt one: keep it aside as well.
            sysLog(LogLevel::Error, "Defaults could not be read (" + err + "); kept the file as " + aside +
                                        " and started with empty defaults");
        else
            sysLog(LogLevel::Error, "Defaults could not be read (" + err + "); starting with empty defaults");
        return {};
    }
    auto v = Value::fromPlist(bytes);
    if (!v || !v->isDict()) {
        // The next save would replace the damaged file; keep it aside for recovery by hand.
        const std::string aside = path + ".corrupt";
        if (::rename(path.c_str(), aside.c_str()) == 0)
            sysLog(LogLevel::Error, "Defaults file " + path + " is corrupt; kept it as " + aside +
                                        " and started with empty defaults");
        else
            sysLog(LogLevel::Error, "Defaults file " + path + " is corrupt; starting with empty defaults");
        return {};
    }
    return v->dict();
}

}  // namespace

UserDefaults& UserDefaults::standard() { return standardInstance().get(); }

void UserDefaults::setStandardPath(const std::string& path) {
    standardInstance().setPath(path, [](UserDefaults& s, const std::string& p) {
        // The store keeps its identity (callers hold references); it now reads and writes
        // the new file.
        std::lock_guard<std::mutex> w(s.writeMutex_);
        {
            std::lock_guard<std::mutex> v(s.m_);
            s.path_ = p;
        }
        s.reload();
    });
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) { values_ = loadDefaults(path_); }

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

std::string UserDefaults::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    // Like the platform's reader: strings, and numbers (booleans too) in their text form.
    if (v.isString() || v.isNumber()) return v.asString();
    return "";
}

int64_t UserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).asInt(0); }
bool UserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).asBool(false); }
double UserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).asDouble(0); }

void UserDefaults::setObject(const std::string& key, Value v) {
    std::lock_guard<std::mutex> l(m_);
    if (v.isNull())
        values_.erase(key);
    else
        values_[key] = std::move(v);
    dirty_ = true;
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> l(m_);
    if (values_.erase(key)) dirty_ = true;
}

bool UserDefaults::synchronize() {
    // One writer at a time, so an older snapshot never lands after a newer one.
    std::lock_guard<std::mutex> w(writeMutex_);
    Value snapshot;
    std::string path;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!dirty_) return true;
        snapshot = Value(values_);
        path = path_;
        dirty_ = false;
    }
    std::string err;
    const std::string xml = snapshot.toXmlPlist();
    if (xml.empty() || !writeFileAtomically(path, Bytes(xml.begin(), xml.end()), 0600, &err)) {
        sysLog(LogLevel::Error, "Defaults were not saved: " + (err.empty() ? std::string("cannot encode") : err));
        std::lock_guard<std::mutex> l(m_);
        dirty_ = true;
        return false;
    }
    return true;
}

void UserDefaults::reload() {
    std::string path;
    {
        std::lock_guard<std::mutex> l(m_);
        path = path_;
    }
    Value::Dict fresh = loadDefaults(path);
    std::lock_guard<std::mutex> l(m_);
    values_ = std::move(fresh);
    dirty_ = false;
}

Value::Dict UserDefaults::dictionaryRepresentation() const {
    std::lock_guard<std::mutex> l(m_);
    return values_;
}

}  // namespace ql
