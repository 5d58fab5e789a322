#include "shell/NoticeFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "catalogue/Logger.h"
#include "platform/PlistXml.h"
#include "platform/UserDefaults.h"

namespace ql {

Value::Array readNoticeEntries(const std::string& path, size_t maxFileSize, size_t maxEntries,
                               const std::function<bool(const Value&)>& wellFormed, const std::string& what) {
    Value::Array out;
    Bytes bytes;
    std::string error;
    if (!readFile(path, bytes, &error)) {
        if (errno != ENOENT) Logger::sharedLogger().error("Could not read " + what + ": " + error);
        return out;
    }
    if (bytes.size() > maxFileSize) return out;
    auto v = Value::fromPlist(bytes);
    if (!v || !v->isArray()) return out;
    for (const Value& e : v->array())
        if (wellFormed(e)) out.push_back(e);
    if (out.size() > maxEntries) out.erase(out.begin(), out.end() - long(maxEntries));
    return out;
}

bool writeNoticeEntries(const std::string& path, const Value::Array& entries, const std::string& what) {
    std::string error;
    if (entries.empty()) {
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
