/*
 * Reads and writes small property-list files of notices for callers that supply the limits and the
 * test for a good entry. Reading opens the file, checks what was opened, reads it within the size
 * limit, parses it, and then filters and trims the entries. A failure on the way gives an empty
 * list, so callers cannot tell it from a missing file. Writing replaces the whole file, or removes
 * it for an empty list.
 */
#include "shell/NoticeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "catalogue/Logger.h"
#include "platform/PlistXml.h"
#include "platform/UserDefaults.h"

namespace ql {

namespace {

// A regular file of the user's own.
bool ownFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// What has the name `path` is no file of the user's own: it goes aside unread, and the name
// is free for the next write.
void setAside(const std::string& path, const std::string& what) {
    std::string error;
    // An empty result means that the move failed and `error` says why; otherwise it is the new
    // name.
    const std::string kept = setAsideEntry(path, &error);
    if (kept.empty())
        Logger::sharedLogger().error("Could not read " + what + ": " + path +
                                     " is not a file of this user's own, and could not be set aside (" + error + ")");
    else
        Logger::sharedLogger().error("Did not read " + what + ": " + path +
                                     " is not a file of this user's own; it was set aside as " + kept);
}

}  // namespace

Value::Array readNoticeEntries(const std::string& path, size_t maxFileSize, size_t maxEntries,
                               const std::function<bool(const Value&)>& wellFormed, const std::string& what) {
    Value::Array out;
    // Not through a symbolic link, and without waiting on a pipe: what was opened is then
    // judged by itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return out;
        struct stat at {};
        // lstat looks at the link itself, so a symbolic link is never taken for a regular file
        // here. The user's own file that cannot be opened, for lack of permission for example, is
        // logged and left in place.
        if (::lstat(path.c_str(), &at) == 0 && !ownFile(at)) setAside(path, what);
        else Logger::sharedLogger().error("Could not read " + what + ": " + path + ": " + std::strerror(err));
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ownFile(st)) {
        ::close(fd);
        // (Only while the name is still what was opened.)
        struct stat at {};
        // Device and inode together identify a file; if they differ, the name now belongs to
        // something else, which must not be moved.
        if (::lstat(path.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino && !ownFile(at))
            setAside(path, what);
        return out;
    }
    if (uint64_t(st.st_size) > maxFileSize) {
        ::close(fd);
        return out;
    }
    Bytes bytes;
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Logger::sharedLogger().error("Could not read " + what + ": " + path + ": " + std::strerror(errno));
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        // Checked again while reading, as the file may have grown since fstat. At most one buffer
        // is held beyond the limit.
        if (bytes.size() > maxFileSize) {
            ::close(fd);
            return out;
        }
    }
    ::close(fd);
    auto v = Value::fromPlist(bytes);
    if (!v || !v->isArray()) return out;
    for (const Value& e : v->array())
        if (wellFormed(e)) out.push_back(e);
    // Trimmed after the filter, so malformed entries take no places: of 70 good ones with a limit
    // of 64, the first 6 go.
    if (out.size() > maxEntries) out.erase(out.begin(), out.end() - long(maxEntries));
    return out;
}

bool writeNoticeEntries(const std::string& path, const Value::Array& entries, const std::string& what) {
    std::string error;
    if (entries.empty()) {
        // A file that is already missing is the wanted state and counts as success.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        error = path + ": " + std::strerror(errno);
    } else {
        std::string text = plistxml::document(Value(entries));
        if (!text.empty() && writeFileAtomically(path, text, 0600, &error)) return true;
    }
    Logger::sharedLogger().error("Could not keep " + what + " (" + error + ")");
    return false;
}

}  // namespace ql
