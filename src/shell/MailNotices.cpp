/*
 * Stores mails with an untold outcome as property-list entries, and turns them back into alerts at
 * the next start. Remembering and forgetting both read the whole list, change it and write it back
 * through the NoticeFile functions. Showing makes one alert for each stored mail, and its answer
 * removes that mail's entry. entryFor and mailFor must stay exact opposites, because a mail is
 * found again by encoding it anew and comparing the entries.
 */
#include "shell/MailNotices.h"

#include "catalogue/Logger.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/UI.h"
#include "shell/NoticeFile.h"

namespace ql {

namespace {

// The file's entries, one dictionary each: "result" ("unanswered", "notSetUp" or "failed"),
// "name" (the attachment's), and where it was kept: "kept" (its path), or "failedPath" and
// "error" (what could not be made, the system's error number) and "elsewhere" (where a copy
// still was, or "").
constexpr const char* kResult = "result";
constexpr const char* kName = "name";
constexpr const char* kKept = "kept";
constexpr const char* kFailedPath = "failedPath";
constexpr const char* kError = "error";
constexpr const char* kElsewhere = "elsewhere";

const char* resultWord(const std::optional<MailResult>& r) {
    if (!r) return "unanswered";
    return *r == MailResult::NotSetUp ? "notSetUp" : "failed";
}

// A kept path and the three failure fields exclude each other: mailFor looks at whether "kept" is
// present to know which of them to demand.
Value entryFor(const UntoldMail& m) {
    Value::Dict d{{kResult, Value(resultWord(m.result))}, {kName, Value(m.fileName)}};
    if (!m.kept.path.empty()) {
        d[kKept] = Value(m.kept.path);
    } else {
        d[kFailedPath] = Value(m.kept.failedPath);
        d[kError] = Value(m.kept.error);
        d[kElsewhere] = Value(m.kept.elsewhere);
    }
    return Value(std::move(d));
}

// A text of the file: a string, not empty unless `mayBeEmpty`, no longer than the limit.
bool text(const Value& e, const char* key, bool mayBeEmpty, std::string& out) {
    const Value& v = e[key];
    if (!v.isString() || v.asString().size() > MailNotices::kMaxTextSize) return false;
    out = v.asString();
    return mayBeEmpty || !out.empty();
}

std::optional<UntoldMail> mailFor(const Value& e) {
    if (!e.isDict()) return std::nullopt;
    UntoldMail m;
    std::string result;
    if (!text(e, kResult, false, result) || !text(e, kName, false, m.fileName)) return std::nullopt;
    if (result == "notSetUp") m.result = MailResult::NotSetUp;
    else if (result == "failed") m.result = MailResult::Failed;
    else if (result != "unanswered") return std::nullopt;
    if (e.has(kKept)) {
        if (!text(e, kKept, false, m.kept.path)) return std::nullopt;
    } else {
        const Value& err = e[kError];
        // "elsewhere" may be empty but must be present. The range check comes before the cast, so
        // the number fits an int.
        if (!text(e, kFailedPath, false, m.kept.failedPath) || !text(e, kElsewhere, true, m.kept.elsewhere) ||
            !err.isInteger() || err.asInt() <= 0 || err.asInt() > 4095)
            return std::nullopt;
        m.kept.error = int(err.asInt());
    }
    return m;
}

// The file's well-formed entries; none when it is missing or cannot be read.
Value::Array readEntries(const std::string& path) {
    return readNoticeEntries(path, MailNotices::kMaxFileSize, MailNotices::kMaxEntries,
                             [](const Value& e) { return mailFor(e).has_value(); }, "the mails left untold");
}

bool writeEntries(const std::string& path, const Value::Array& entries) {
    return writeNoticeEntries(path, entries, "the mails left untold");
}

}  // namespace

bool MailNotices::remember(const std::vector<UntoldMail>& mails) const {
    if (mails.empty()) return true;
    Value::Array entries = readEntries(path_);
    for (const auto& m : mails) entries.push_back(entryFor(m));
    // The new mails stand at the end, so the oldest go: with 62 stored and 5 added, the first 3 of
    // 67 are erased.
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
    return writeEntries(path_, entries);
}

std::vector<UntoldMail> MailNotices::remembered() const {
    std::vector<UntoldMail> out;
    // The optional holds a value here, since readEntries keeps just the entries that mailFor
    // accepts.
    for (const Value& e : readEntries(path_)) out.push_back(*mailFor(e));
    return out;
}

void MailNotices::forget(const UntoldMail& mail) const {
    Value::Array entries = readEntries(path_);
    const Value entry = entryFor(mail);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // The whole entry is compared. Of two equal mails one answer removes the first, and the
        // other stays until its own alert is answered.
        if (*it != entry) continue;
        entries.erase(it);
        // When this was the last entry the list is now empty, and writing it removes the file.
        writeEntries(path_, entries);
        return;
    }
}

void MailNotices::show() const {
    for (const UntoldMail& m : remembered()) {
        MailNotice n = MailComposer::notice(m.result, m.fileName, m.kept);
        auto alert = AlertView::make(n.title, n.message, nullptr, L("OK"));
        // The callback holds its own copies of the notices and the mail, as it may run long after
        // this loop, and reads the file afresh when it does.
        alert->setCallback([notices = *this, m](AlertView&, int) { notices.forget(m); });
        alert->show();
    }
}

}  // namespace ql
