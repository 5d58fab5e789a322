#include "platform/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "platform/Paths.h"
#include "platform/PlistXml.h"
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

struct StepHook {
    std::mutex m;
    std::function<void(StoreStep, const std::string&)> fn;
};

StepHook& stepHook() {
    static auto* h = new StepHook;  // never destroyed: stores are used while the process ends
    return *h;
}

void reach(StoreStep step, const std::string& file) {
    std::function<void(StoreStep, const std::string&)> fn;
    {
        std::lock_guard<std::mutex> l(stepHook().m);
        fn = stepHook().fn;
    }
    if (fn) fn(step, file);
}

}  // namespace

void setStoreStepHook(std::function<void(StoreStep step, const std::string& file)> hook) {
    std::lock_guard<std::mutex> l(stepHook().m);
    stepHook().fn = std::move(hook);
}

namespace {

template <class Buffer>
bool readFileInto(const std::string& path, Buffer& out, std::string* error, int* keep = nullptr,
                  struct stat* stOut = nullptr) {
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
    char buf[65536];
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
    // The state of the file that was read (not of whatever has its name by now).
    if (stOut && fstat(fd, stOut) != 0) *stOut = st;
    if (keep) *keep = fd;
    else ::close(fd);
    return true;
}

// Makes, writes and flushes a temporary file beside `path`, and hands it back open and
// locked: a temporary file that nobody holds was left by a writer that died, and
// removeStaleTemporaryFiles removes it.
bool writeLockedTemporary(const std::string& path, std::string_view bytes, unsigned mode, int& fdOut,
                          std::string& tmpOut, std::string* error) {
    auto fail = [&](const std::string& what, const std::string& p, int err) {
        if (error) *error = errnoText(what, p, err);
        errno = err;
        return false;
    };
    if (path.empty() || path.back() == '/') return fail("cannot write", path, EINVAL);
    const std::string dir = parentOf(path);
    if (!makeDirs(dir)) return fail("cannot create folder", dir, errno ? errno : ENOTDIR);

    const std::string tmpl = path + ".tmp.XXXXXX";
    int fd = -1;
    std::string tmp;
    // Between its creation and its lock a new file is free for the taking: another
    // process clearing away abandoned ones may lock it first (and remove it). Then this
    // writer starts again with a new file.
    for (int attempt = 0;; ++attempt) {
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return fail("cannot create", tmpl, errno);
        tmp = name.data();
        reach(StoreStep::TemporaryMade, tmp);
        int err = 0;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat st;
            if (fstat(fd, &st) != 0) err = errno;
            else if (st.st_nlink > 0) break;  // locked, and still there: nobody else removes it now
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            err = errno;
        }
        ::close(fd);
        ::unlink(tmp.c_str());  // (when a cleaner took it, it may have gone already)
        if (err) return fail("cannot lock", tmp, err);
        if (attempt >= 100) return fail("cannot lock", tmp, EWOULDBLOCK);
    }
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
    fdOut = fd;
    tmpOut = tmp;
    return true;
}

void syncFolder(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
}

// Moves `from` to `to` unless a file has that name already (EEXIST then).
int moveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that kind of rename: a second link fails on a name in use.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // Nor links: the name is checked first (another process could take it meanwhile).
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

constexpr int kMaxSetAside = 10000;

// Moves `from` to the first free set-aside name of `path`; returns it ("" on failure).
std::string moveToSetAsideName(const std::string& from, const std::string& path, std::string* error) {
    for (int n = 1; n <= kMaxSetAside; ++n) {
        const std::string to = setAsideName(path, n);
        const int err = moveWithoutReplacing(from, to);
        if (err == 0) {
            syncFolder(parentOf(path));
            return to;
        }
        if (err != EEXIST) {
            if (error) *error = errnoText("cannot move " + from + " to", to, err);
            return "";
        }
    }
    if (error) *error = errnoText("cannot keep", path, EEXIST);
    return "";
}

}  // namespace

bool readFile(const std::string& path, Bytes& out, std::string* error) { return readFileInto(path, out, error); }

bool writeFileAtomically(const std::string& path, const Bytes& bytes, unsigned mode, std::string* error) {
    return writeFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode, error);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode, std::string* error) {
    int fd = -1;
    std::string tmp;
    if (!writeLockedTemporary(path, bytes, mode, fd, tmp, error)) return false;
    reach(StoreStep::TemporaryWritten, tmp);
    // Renamed while still locked, so that nobody takes it for abandoned meanwhile.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        ::close(fd);
        if (error) *error = errnoText("cannot replace", path, err);
        errno = err;
        return false;
    }
    // Make the rename itself durable.
    syncFolder(parentOf(path));
    ::close(fd);
    return true;
}

std::string setAsideName(const std::string& path, int n) {
    return n <= 1 ? path + ".corrupt" : path + ".corrupt." + std::to_string(n);
}

namespace {

// The first (by number) of the set-aside copies of `path` that holds `bytes`; "" when none does.
std::string copyHolding(const std::string& path, std::string_view bytes) {
    const size_t slash = path.rfind('/');
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".corrupt";
    DIR* d = ::opendir(parentOf(path).c_str());
    if (!d) return "";
    int best = 0;
    std::string found;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(base)) continue;
        int n = 1;
        if (name.size() > base.size()) {
            const std::string_view digits = name.substr(base.size() + 1);
            if (name[base.size()] != '.' || digits.empty() || digits[0] == '0') continue;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n < 2) continue;
        }
        if (!found.empty() && n >= best) continue;
        const std::string copy = setAsideName(path, n);
        struct stat st;
        if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != bytes.size()) continue;
        std::string content;
        if (!readFileInto(copy, content, nullptr) || content != bytes) continue;
        best = n;
        found = copy;
    }
    ::closedir(d);
    return found;
}

}  // namespace

DamagedFileCopy setAsideDamagedFile(const std::string& path, std::string_view bytes, std::string* error) {
    // Only a copy that was there before this move counts: two processes setting aside the
    // same bytes at once then never each remove their own copy for the other's.
    const std::string earlier = copyHolding(path, bytes);
    DamagedFileCopy out{moveToSetAsideName(path, path, error), DamagedFileCopy::How::Moved};
    if (out.name.empty() || earlier.empty()) return out;
    // The file moved is the one that was read (not one put in its place meanwhile): one
    // copy of it is enough.
    std::string moved;
    if (readFileInto(out.name, moved, nullptr) && moved == bytes && ::unlink(out.name.c_str()) == 0)
        return {earlier, DamagedFileCopy::How::KeptBefore};
    return out;
}

std::string setAsideEntry(const std::string& path, std::string* error) {
    return moveToSetAsideName(path, path, error);
}

DamagedFileCopy keepDamagedCopy(const std::string& path, std::string_view bytes, std::string* error) {
    std::string earlier = copyHolding(path, bytes);
    if (!earlier.empty()) return {std::move(earlier), DamagedFileCopy::How::KeptBefore};
    int fd = -1;
    std::string tmp;
    if (!writeLockedTemporary(path, bytes, 0600, fd, tmp, error)) return {};
    DamagedFileCopy kept{moveToSetAsideName(tmp, path, error), DamagedFileCopy::How::Copied};
    if (kept.name.empty()) ::unlink(tmp.c_str());
    ::close(fd);
    return kept;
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
        reach(StoreStep::StaleTemporaryOpened, dir + "/" + e->d_name);
        struct stat st;
        // A writer still at work holds its file locked (until it has its final name);
        // only abandoned ones are removed, and only while the name is still theirs.
        struct stat now;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirfd(d), e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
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

UserDefaults::Stamp stampFrom(const struct stat& st) {
    UserDefaults::Stamp s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

UserDefaults::Stamp stampOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return stampFrom(st);
}

// The store's lock, held by a write from before it reads the file again until its own
// file is in place.
class StoreLock {
public:
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);  // lets go of the lock
    }
    bool acquire(const std::string& path, double timeout, std::string* error) {
        const std::string dir = parentOf(path);
        if (!makeDirs(dir)) {
            if (error) *error = errnoText("cannot create folder", dir, errno ? errno : ENOTDIR);
            return false;
        }
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            if (error) *error = errnoText("cannot open", path, errno);
            return false;
        }
        for (int waited = 0;; waited += 20) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                if (error) *error = errnoText("cannot lock", path, errno);
                return false;
            }
            if (waited >= int(timeout * 1000)) {
                if (error) *error = "another Quenlo is still writing " + path;
                return false;
            }
            ::usleep(20 * 1000);
        }
    }

private:
    int fd_ = -1;
};

std::shared_ptr<const Value> share(Value v) { return std::make_shared<const Value>(std::move(v)); }

}  // namespace

struct UserDefaults::HeldFile {
    explicit HeldFile(int f) : fd(f) {}
    ~HeldFile() {
        if (fd >= 0) ::close(fd);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    int fd;
};

// Opens the file at `path` and holds it; its stamp, or that of a file that is not there.
UserDefaults::Stamp UserDefaults::holdFile(const std::string& path, std::shared_ptr<HeldFile>& held) {
    held.reset();
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return stampOf(path);
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return stampOf(path);
    }
    held = std::make_shared<HeldFile>(fd);
    return stampFrom(st);
}

// Reads the store's file: empty on a missing or corrupt file, with one log line. Only a
// file read whole that does not parse is corrupt (and set aside); one that cannot be
// read at all (no permission, too many open files, an I/O error) is left as it is.
UserDefaults::Loaded UserDefaults::load(const std::string& path) {
    removeStaleTemporaryFiles(path);
    Loaded out;
    auto text = std::make_shared<std::string>();
    std::string err;
    int fd = -1;
    struct stat st;
    if (!readFileInto(path, *text, &err, &fd, &st)) {
        // No file, or a path where no file can be (a folder on the way is a file): nothing
        // to lose; a write there reports its own failure.
        if (errno == ENOENT || errno == ENOTDIR) {
            sysLog(LogLevel::Info, "No defaults file at " + path + "; starting with empty defaults");
            return out;
        }
        sysLog(LogLevel::Error, "Defaults could not be read (" + err +
                                    "); starting with empty defaults, and the file will not be written over");
        out.readError = err;
        out.stamp = stampOf(path);
        return out;
    }
    reach(StoreStep::FileRead, path);
    // The stamp of the file read, which another process may have replaced by now: its
    // next write then reads the newer one before it writes.
    out.held = std::make_shared<HeldFile>(fd);
    out.stamp = stampFrom(st);
    std::vector<plistxml::DeferredValue> deferred;
    std::optional<Value::Dict> top;
    if (text->compare(0, 6, "bplist") != 0) top = plistxml::parseTopLevel(*text, kDeferFrom, deferred);
    if (!top) {
        // Not in the form this store writes (a binary list, another writer's XML): the
        // general reader takes it whole. A NUL character in a text of a binary list is left
        // out, as a save leaves it out of the XML it writes.
        deferred.clear();
        auto v = Value::fromPlist(Bytes(text->begin(), text->end()), Value::NulInText::Drop);
        if (v && v->isDict()) top = v->dict();
    }
    if (!top) {
        // The next save would replace the damaged file; keep it aside for recovery by hand
        // (unless another process has put a new file in its place meanwhile).
        std::string why = "it was replaced meanwhile";
        DamagedFileCopy kept;
        if (stampOf(path) == out.stamp) kept = setAsideDamagedFile(path, *text, &why);
        if (kept.name.empty())
            sysLog(LogLevel::Error, "Defaults file " + path + " is corrupt (" + why +
                                        "); starting with empty defaults");
        else if (kept.how == DamagedFileCopy::How::KeptBefore)
            sysLog(LogLevel::Error, "Defaults file " + path + " is corrupt and was kept as " + kept.name +
                                        " before; started with empty defaults");
        else
            sysLog(LogLevel::Error, "Defaults file " + path + " is corrupt; kept it as " + kept.name +
                                        " and started with empty defaults");
        if (!kept.name.empty()) out.damaged = std::move(kept);
        out.held.reset();
        out.stamp = stampOf(path);
        return out;
    }
    for (auto& [k, v] : *top) out.entries[k] = Entry{share(std::move(v)), nullptr, {}};
    std::shared_ptr<const std::string> file = text;
    for (const auto& d : deferred) out.entries[d.key] = Entry{nullptr, file, d.text};
    return out;
}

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
    Loaded l = load(path_);
    values_ = l.entries;
    base_ = std::move(l.entries);
    loadError_ = std::move(l.readError);
    damaged_ = std::move(l.damaged);
    stamp_ = l.stamp;
    held_ = std::move(l.held);
}

// ---------------------------------------------------------------- reading

std::shared_ptr<const Value> UserDefaults::parseEntry(const std::string& key, const Entry& e) const {
    if (!e.pending()) return e.value;
    ElementForm fromDisk;
    {
        std::lock_guard<std::mutex> l(m_);
        auto f = forms_.find(key);
        if (f != forms_.end()) fromDisk = f->second.second;
    }
    plistxml::ElementTransform transform;
    if (fromDisk) transform = [&fromDisk](const std::string&, Value&& v) { return fromDisk(v); };
    auto v = plistxml::parse(e.text, transform);
    if (!v) {
        auto general = Value::fromPlist("<plist version=\"1.0\">" + std::string(e.text) + "</plist>");
        if (general && fromDisk && general->isDict())
            for (auto& [k, element] : general->mutableDict()) element = fromDisk(element);
        v = std::move(general);
    }
    if (!v) {
        // Damaged inside: keep a copy of the file as it was read for recovery by hand (once:
        // the file stays as it is until the next save).
        std::string err;
        DamagedFileCopy kept = keepDamagedCopy(path_, *e.file, &err);
        const std::string damaged = "Defaults file " + path_ + ": the value of " + key + " is damaged";
        if (kept.name.empty()) {
            sysLog(LogLevel::Error, damaged + " and could not be kept aside (" + err + "); left the value out");
        } else {
            sysLog(LogLevel::Error, damaged + (kept.how == DamagedFileCopy::How::KeptBefore
                                                   ? "; the file was kept as " + kept.name + " before"
                                                   : "; kept a copy of the file as " + kept.name) +
                                        " and left the value out");
            std::lock_guard<std::mutex> l(m_);
            damaged_ = std::move(kept);
        }
        return share(Value());
    }
    return share(std::move(*v));
}

std::shared_ptr<const Value> UserDefaults::resolve(const std::string& key) const {
    Entry e;
    {
        std::lock_guard<std::mutex> l(m_);
        auto it = values_.find(key);
        if (it == values_.end()) return nullptr;
        if (!it->second.pending()) return it->second.value;
        e = it->second;
    }
    std::lock_guard<std::mutex> p(parseMutex_);
    {
        // Read by another thread meanwhile, or replaced.
        std::lock_guard<std::mutex> l(m_);
        auto it = values_.find(key);
        if (it == values_.end()) return nullptr;
        if (!it->second.pending()) return it->second.value;
        e = it->second;
    }
    auto v = parseEntry(key, e);
    std::lock_guard<std::mutex> l(m_);
    // The base shares the value read (it came from the same text).
    for (Entries* entries : {&values_, &base_}) {
        auto it = entries->find(key);
        if (it != entries->end() && it->second.pending() && it->second.text.data() == e.text.data())
            it->second = Entry{v, nullptr, {}};
    }
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second.value;
}

void UserDefaults::resolveAll() const {
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> l(m_);
        for (const Entries* entries : {&values_, &base_})
            for (const auto& [k, e] : *entries)
                if (e.pending()) keys.push_back(k);
    }
    for (const auto& k : keys) resolve(k);
    // A base entry whose key was changed here meanwhile is read on its own.
    std::lock_guard<std::mutex> p(parseMutex_);
    Entries pendingBase;
    {
        std::lock_guard<std::mutex> l(m_);
        for (const auto& [k, e] : base_)
            if (e.pending()) pendingBase[k] = e;
    }
    for (auto& [k, e] : pendingBase) {
        auto v = parseEntry(k, e);
        std::lock_guard<std::mutex> l(m_);
        auto it = base_.find(k);
        if (it != base_.end() && it->second.pending() && it->second.text.data() == e.text.data())
            it->second = Entry{v, nullptr, {}};
    }
}

Value UserDefaults::objectForKey(const std::string& key) const {
    auto v = resolve(key);
    return v ? *v : Value();
}

std::shared_ptr<const Value> UserDefaults::sharedObjectForKey(const std::string& key) const {
    auto v = resolve(key);
    return v && !v->isNull() ? v : nullptr;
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

// ---------------------------------------------------------------- changing

void UserDefaults::setObject(const std::string& key, Value v) {
    if (v.isNull()) {
        removeObjectForKey(key);
        return;
    }
    setSharedObject(key, share(std::move(v)));
}

void UserDefaults::setSharedObject(const std::string& key, std::shared_ptr<const Value> nv) {
    if (!nv || nv->isNull()) {
        removeObjectForKey(key);
        return;
    }
    std::lock_guard<std::mutex> l(m_);
    auto merge = merges_.find(key);
    Entry& cur = values_[key];
    if (merge != merges_.end()) {
        auto handed = handed_.find(key);
        if (handed != handed_.end() && handed->second && cur.value && cur.value != handed->second) {
            // What another process saved has not reached the caller's value yet: it stays.
            cur = Entry{share(merge->second(*handed->second, *nv, *cur.value)), nullptr, {}};
        } else {
            cur = Entry{nv, nullptr, {}};
        }
        handed_[key] = nv;
    } else {
        if (cur.value && *cur.value == *nv) return;
        cur = Entry{nv, nullptr, {}};
    }
    changed_[key] = ++changeSeq_;
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard<std::mutex> l(m_);
    handed_.erase(key);
    if (values_.erase(key)) changed_[key] = ++changeSeq_;
}

void UserDefaults::setMerge(const std::string& key, Merge merge) {
    std::lock_guard<std::mutex> l(m_);
    if (merge) merges_[key] = std::move(merge);
    else merges_.erase(key);
}

void UserDefaults::setElementForms(const std::string& key, ElementForm toDisk, ElementForm fromDisk) {
    std::lock_guard<std::mutex> p(parseMutex_);
    std::lock_guard<std::mutex> l(m_);
    forms_[key] = {toDisk, fromDisk};
    // A value read already (a small one, read at load) takes its in-memory form now.
    std::shared_ptr<const Value> done, converted;
    for (Entries* entries : {&values_, &base_}) {
        auto it = entries->find(key);
        if (it == entries->end() || it->second.pending() || !it->second.value->isDict() || !fromDisk) continue;
        if (it->second.value != done) {
            Value c = *it->second.value;
            for (auto& [k, element] : c.mutableDict()) element = fromDisk(element);
            done = it->second.value;
            converted = share(std::move(c));
        }
        it->second.value = converted;
    }
}

void UserDefaults::applyForms(Entries& entries) const {
    std::map<std::string, ElementForm> fromDisk;
    {
        std::lock_guard<std::mutex> l(m_);
        for (const auto& [k, f] : forms_)
            if (f.second) fromDisk[k] = f.second;
    }
    for (auto& [k, f] : fromDisk) {
        auto it = entries.find(k);
        if (it == entries.end() || it->second.pending() || !it->second.value->isDict()) continue;
        Value c = *it->second.value;
        for (auto& [ek, element] : c.mutableDict()) element = f(element);
        it->second.value = share(std::move(c));
    }
}

void UserDefaults::setExternalChangeHandler(std::function<void(const std::vector<std::string>&)> handler) {
    std::lock_guard<std::mutex> l(m_);
    onExternal_ = std::move(handler);
}

UserDefaults::HandedAndHeld UserDefaults::handedAndHeld(const std::string& key) const {
    auto held = resolve(key);
    std::lock_guard<std::mutex> l(m_);
    auto h = handed_.find(key);
    auto it = values_.find(key);
    return {h == handed_.end() ? nullptr : h->second, it == values_.end() ? nullptr : it->second.value};
}

void UserDefaults::acknowledge(const std::string& key, const std::shared_ptr<const Value>& held) {
    // What the owner holds from now on is the base of its next value, even when another
    // process's save came in since `held` was taken: setObject then merges that in.
    static const auto kNothing = std::make_shared<const Value>();
    std::lock_guard<std::mutex> l(m_);
    handed_[key] = held ? held : kNothing;
}

// ---------------------------------------------------------------- writing

bool UserDefaults::sameEntry(const std::string& key, const Entry* a, const Entry* b) const {
    if (!a || !b) return !a && !b;
    if (a->pending() && b->pending()) return a->text == b->text;
    if (a->value && b->value) return a->value == b->value || *a->value == *b->value;
    (void)key;
    return false;  // not reached: both are read before they are compared
}

// False when a value cannot be written whole (see plistxml::appendValue).
bool UserDefaults::serialise(const Entries& snapshot, std::string& out) const {
    std::map<std::string, ElementForm> toDisk;
    {
        std::lock_guard<std::mutex> l(m_);
        for (const auto& [k, f] : forms_)
            if (f.first) toDisk[k] = f.first;
    }
    out.clear();
    bool whole = true;
    size_t guess = 0;
    for (const auto& [k, e] : snapshot) guess += e.pending() ? e.text.size() : 256;
    out.reserve(guess + 512);
    plistxml::appendDocumentStart(out);
    bool any = false;
    for (const auto& [k, e] : snapshot) any = any || e.pending() || !e.value->isNull();
    if (!any) {
        out += "<dict/>\n";
    } else {
        out += "<dict>\n";
        for (const auto& [k, e] : snapshot) {
            if (!e.pending() && e.value->isNull()) continue;
            plistxml::appendKey(out, k, 1);
            if (e.pending()) {
                // Not read in this run, nor changed: written back as it was read.
                out += '\t';
                out.append(e.text);
                out += '\n';
                continue;
            }
            auto form = toDisk.find(k);
            if (form == toDisk.end() || !e.value->isDict() || e.value->dict().empty()) {
                whole = plistxml::appendValue(out, *e.value, 1) && whole;
                continue;
            }
            // Element by element, so that the stored form of a large value never exists
            // whole in memory.
            out += "\t<dict>\n";
            for (const auto& [ek, element] : e.value->dict()) {
                if (element.isNull()) continue;
                const Value stored = form->second(element);
                if (stored.isNull()) continue;
                plistxml::appendKey(out, ek, 2);
                whole = plistxml::appendValue(out, stored, 2) && whole;
            }
            out += "\t</dict>\n";
        }
        out += "</dict>\n";
    }
    plistxml::appendDocumentEnd(out);
    return whole;
}

bool UserDefaults::synchronize(std::string* error) {
    // One writer at a time, so an older snapshot never lands after a newer one.
    std::lock_guard<std::mutex> w(writeMutex_);
    std::string path;
    {
        std::lock_guard<std::mutex> l(m_);
        if (changed_.empty()) return true;
        if (!loadError_.empty()) {
            // What is in the file was never read: writing would destroy it.
            sysLog(LogLevel::Error, "Defaults were not saved: " + path_ + " could not be read at start (" +
                                        loadError_ + ") and is not written over");
            if (error) *error = loadError_;
            return false;
        }
        path = path_;
    }
    auto fail = [&](const std::string& err) {
        sysLog(LogLevel::Error, "Defaults were not saved: " + err);
        if (error) *error = err;
        return false;
    };
    std::string err;
    StoreLock lock;
    if (!lock.acquire(path + ".lock", kLockTimeout, &err)) return fail(err);

    // Another process wrote the file since this one last read or wrote it: read it again.
    const Stamp now = stampOf(path);
    std::optional<Loaded> theirs;
    Stamp mine;
    {
        std::lock_guard<std::mutex> l(m_);
        mine = stamp_;
    }
    if (now.exists && now != mine) {
        Loaded l = load(path);
        if (!l.readError.empty()) return fail(l.readError);
        if (!l.damaged.name.empty()) {
            std::lock_guard<std::mutex> g(m_);
            damaged_ = l.damaged;
        }
        theirs = std::move(l);
        // Everything compared below is read first.
        resolveAll();
        applyForms(theirs->entries);
        for (auto& [k, e] : theirs->entries) e = Entry{parseEntry(k, e), nullptr, {}};
    }

    std::vector<std::string> external;
    Entries snapshot;
    uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> l(m_);
        if (theirs) {
            std::set<std::string> keys;
            for (const auto& [k, e] : base_) keys.insert(k);
            for (const auto& [k, e] : theirs->entries) keys.insert(k);
            for (const auto& k : keys) {
                auto b = base_.find(k);
                auto t = theirs->entries.find(k);
                const Entry* be = b == base_.end() ? nullptr : &b->second;
                const Entry* te = t == theirs->entries.end() ? nullptr : &t->second;
                if (sameEntry(k, be, te)) continue;  // the other did not change it
                if (!changed_.count(k)) {
                    if (te) values_[k] = *te;
                    else values_.erase(k);
                    external.push_back(k);
                    continue;
                }
                auto merge = merges_.find(k);
                auto cur = values_.find(k);
                if (merge == merges_.end() || cur == values_.end() || !te) continue;  // this process's value stands
                static const Value kNone;
                const Value& base = be && be->value ? *be->value : kNone;
                cur->second = Entry{share(merge->second(base, *cur->second.value, *te->value)), nullptr, {}};
                external.push_back(k);
            }
        }
        snapshot = values_;
        seq = changeSeq_;
    }

    // Whether the write succeeds or not, what the other process saved is in the values
    // now, and their owners hear of it.
    std::function<void(const std::vector<std::string>&)> tell;
    auto tellOwners = [&] {
        if (!external.empty() && tell) tell(external);
    };
    std::string xml;
    bool written = serialise(snapshot, xml);
    if (!written) err = "a value is nested too deeply to be written to " + path;  // a cut document would not read back
    else written = writeFileAtomically(path, std::string_view(xml), 0600, &err);
    if (!written) {
        {
            std::lock_guard<std::mutex> l(m_);
            // What the other process saved is the base from now on; this one's changes
            // stay pending.
            if (theirs) {
                base_ = std::move(theirs->entries);
                stamp_ = theirs->stamp;
                held_ = std::move(theirs->held);
            }
            tell = onExternal_;
        }
        tellOwners();
        return fail(err);
    }
    // The file just written (the store's lock keeps other writers out until it is held).
    std::shared_ptr<HeldFile> held;
    const Stamp stamp = holdFile(path, held);
    {
        std::lock_guard<std::mutex> l(m_);
        base_ = std::move(snapshot);
        stamp_ = stamp;
        held_ = std::move(held);
        for (auto it = changed_.begin(); it != changed_.end();)
            it = it->second <= seq ? changed_.erase(it) : std::next(it);
        tell = onExternal_;
    }
    tellOwners();
    return true;
}

DamagedFileCopy UserDefaults::damagedFileCopy() const {
    std::lock_guard<std::mutex> l(m_);
    return damaged_;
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
    Loaded fresh = load(path);
    applyForms(fresh.entries);
    std::lock_guard<std::mutex> p(parseMutex_);
    std::lock_guard<std::mutex> l(m_);
    values_ = fresh.entries;
    base_ = std::move(fresh.entries);
    loadError_ = std::move(fresh.readError);
    if (!fresh.damaged.name.empty()) damaged_ = std::move(fresh.damaged);
    stamp_ = fresh.stamp;
    held_ = std::move(fresh.held);
    changed_.clear();
    handed_.clear();
}

Value::Dict UserDefaults::dictionaryRepresentation() const {
    resolveAll();
    std::lock_guard<std::mutex> l(m_);
    Value::Dict d;
    for (const auto& [k, e] : values_)
        if (e.value && !e.value->isNull()) d[k] = *e.value;
    return d;
}

}  // namespace ql
