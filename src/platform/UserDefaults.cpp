#include "platform/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
    // Non-blocking, so that a pipe or a device in the file's place cannot stall the
    // caller in open(); anything but a regular file is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
    // Held until the file is closed: a temporary file that nobody holds was left by a
    // writer that died (removeStaleTemporaryFiles).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return abandon("cannot lock", errno);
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

void removeStaleTemporaryFiles(const std::string& path) {
    const std::string dir = parentOf(path);
    const std::string prefix = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) + ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        int fd = ::openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A writer still at work holds its file locked; only abandoned ones are removed.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (::unlinkat(dirfd(d), e->d_name, 0) == 0)
                sysLog(LogLevel::Info, "Removed " + dir + "/" + e->d_name + ", left by an interrupted save");
        }
        ::close(fd);
    }
    ::closedir(d);
}

namespace {

std::string defaultPath() { return configDir() + "/defaults.plist"; }

StandardInstance<UserDefaults>& standardInstance() {
    static StandardInstance<UserDefaults> s(defaultPath);
    return s;
}

struct Loaded {
    Value::Dict values;
    std::string readError;  // the file is there but could not be read
};

// Reads the store's file: empty on a missing or corrupt file, with one log line. Only a
// file read whole that does not parse is corrupt (and set aside); one that cannot be
// read at all (no permission, too many open files, an I/O error) is left as it is.
Loaded loadDefaults(const std::string& path) {
    removeStaleTemporaryFiles(path);
    Bytes bytes;
    std::string err;
    if (!readFile(path, bytes, &err)) {
        // No file, or a path where no file can be (a folder on the way is a file): nothing
        // to lose; a write there reports its own failure.
        if (errno == ENOENT || errno == ENOTDIR) {
            sysLog(LogLevel::Info, "No defaults file at " + path + "; starting with empty defaults");
            return {};
        }
        sysLog(LogLevel::Error, "Defaults could not be read (" + err +
                                    "); starting with empty defaults, and the file will not be written over");
        return {{}, err};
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
    return {v->dict(), ""};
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

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    Loaded l = loadDefaults(path_);
    values_ = std::move(l.values);
    loadError_ = std::move(l.readError);
}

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

bool UserDefaults::synchronize(std::string* error) {
    // One writer at a time, so an older snapshot never lands after a newer one.
    std::lock_guard<std::mutex> w(writeMutex_);
    Value snapshot;
    std::string path;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!dirty_) return true;
        if (!loadError_.empty()) {
            // What is in the file was never read: writing would destroy it.
            sysLog(LogLevel::Error, "Defaults were not saved: " + path_ + " could not be read at start (" +
                                        loadError_ + ") and is not written over");
            if (error) *error = loadError_;
            return false;
        }
        snapshot = Value(values_);
        path = path_;
        dirty_ = false;
    }
    std::string err;
    const std::string xml = snapshot.toXmlPlist();
    if (xml.empty() || !writeFileAtomically(path, Bytes(xml.begin(), xml.end()), 0600, &err)) {
        if (err.empty()) err = "cannot encode";
        sysLog(LogLevel::Error, "Defaults were not saved: " + err);
        if (error) *error = err;
        std::lock_guard<std::mutex> l(m_);
        dirty_ = true;
        return false;
    }
    return true;
}

std::string UserDefaults::loadError() const {
    std::lock_guard<std::mutex> l(m_);
    return loadError_;
}

void UserDefaults::reload() {
    std::string path;
    {
        std::lock_guard<std::mutex> l(m_);
        path = path_;
    }
    Loaded fresh = loadDefaults(path);
    std::lock_guard<std::mutex> l(m_);
    values_ = std::move(fresh.values);
    loadError_ = std::move(fresh.readError);
    dirty_ = false;
}

Value::Dict UserDefaults::dictionaryRepresentation() const {
    std::lock_guard<std::mutex> l(m_);
    return values_;
}

}  // namespace ql
