#include "shell/NoticeFile.h"

#include <cerrno>

#include "catalogue/Logger.h"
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

}  // namespace ql
