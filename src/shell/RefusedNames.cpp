#include "shell/RefusedNames.h"

#include <optional>

#include "catalogue/Logger.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"
#include "platform/Value.h"
#include "platform/ui/UI.h"
#include "shell/NoticeFile.h"

namespace ql {

namespace {

// The file's entries, one dictionary each: the name typed, the computer's name, and the
// name of the saved computer that has the name typed.
constexpr const char* kTyped = "typed";
constexpr const char* kComputer = "computer";
constexpr const char* kTakenBy = "takenBy";

// At most kMaxTextSize characters, the rest marked as cut; only what the file can hold.
std::string bounded(const std::string& text) {
    std::u32string chars = decodeUtf8(xmlText(text));
    if (chars.size() <= RefusedNames::kMaxTextSize) return xmlText(text);
    std::string out;
    for (size_t i = 0; i < RefusedNames::kMaxTextSize; ++i) appendUtf8(out, chars[i]);
    return out + "\u2026";
}

Value entryFor(const RefusedRename& r) {
    return Value(Value::Dict{{kTyped, Value(bounded(r.typed))},
                             {kComputer, Value(bounded(r.computer))},
                             {kTakenBy, Value(bounded(r.takenBy))}});
}

// A text of the file: a string, not empty, no longer than the limit allows.
bool text(const Value& e, const char* key, std::string& out) {
    const Value& v = e[key];
    if (!v.isString() || v.asString().empty() || v.asString().size() > 4 * (RefusedNames::kMaxTextSize + 1)) return false;
    out = v.asString();
    return true;
}

std::optional<RefusedRename> refusedFor(const Value& e) {
    RefusedRename r;
    if (!e.isDict() || !text(e, kTyped, r.typed) || !text(e, kComputer, r.computer) || !text(e, kTakenBy, r.takenBy))
        return std::nullopt;
    return r;
}

// The file's well-formed entries; none when it is missing or cannot be read.
Value::Array readEntries(const std::string& path) {
    return readNoticeEntries(path, RefusedNames::kMaxFileSize, RefusedNames::kMaxEntries,
                             [](const Value& e) { return refusedFor(e).has_value(); }, "the names refused at close");
}

bool writeEntries(const std::string& path, const Value::Array& entries) {
    return writeNoticeEntries(path, entries, "the names refused at close");
}

}  // namespace

bool RefusedNames::remember(const RefusedRename& refused) const {
    Value::Array entries = readEntries(path_);
    entries.push_back(entryFor(refused));
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
    return writeEntries(path_, entries);
}

std::vector<RefusedRename> RefusedNames::remembered() const {
    std::vector<RefusedRename> out;
    for (const Value& e : readEntries(path_)) out.push_back(*refusedFor(e));
    return out;
}

void RefusedNames::forget(const RefusedRename& refused) const {
    Value::Array entries = readEntries(path_);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const RefusedRename r = *refusedFor(*it);
        if (r.typed != refused.typed || r.computer != refused.computer || r.takenBy != refused.takenBy) continue;
        entries.erase(it);
        writeEntries(path_, entries);
        return;
    }
}

std::string RefusedNames::message(const RefusedRename& r) {
    return formatString(L("NAME_REFUSED_AT_CLOSE_MESSAGE"), {r.typed, r.computer, r.takenBy});
}

void RefusedNames::show() const {
    for (const RefusedRename& r : remembered()) {
        auto alert = AlertView::make(L("NAME_REFUSED_AT_CLOSE_TITLE"), message(r), nullptr, L("OK"));
        alert->setCallback([names = *this, r](AlertView&, int) { names.forget(r); });
        alert->show();
    }
}

}  // namespace ql
