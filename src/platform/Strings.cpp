/*
 * Reads "key = text;" tables into a process-wide map, looks texts up in it, and fills printf-style
 * formats from arguments that are all strings. Loading gathers the .strings files of one folder,
 * parses each and swaps the merged map in under a writer lock. Lookups share a reader lock and
 * load the default folder on first use if nothing was loaded before. Formatting keeps no state and
 * does not touch the tables, so a caller looks up a format first and then passes it on with its
 * arguments.
 */
#include "platform/Strings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/Paths.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"

namespace ql {

// ---------------------------------------------------------------------------------------
// Table files

namespace {

// One-pass parser with a single cursor, i_. It holds references to the text, the map and the error
// list, so all three must outlive it. Entries go into the map as they are completed, so a broken
// entry does not cost the good ones before or after it.
class StringsParser {
public:
    StringsParser(const std::string& text, std::map<std::string, std::string>& out, std::vector<std::string>* errors)
        : s_(text), out_(out), errors_(errors) {
        // Skips a UTF-8 byte order mark, which would otherwise fail as the first character of the
        // first key.
        if (s_.size() >= 3 && uint8_t(s_[0]) == 0xEF && uint8_t(s_[1]) == 0xBB && uint8_t(s_[2]) == 0xBF) i_ = 3;
    }

    // Each round reads one entry. The result is false if any entry failed, although the map still
    // holds the good ones. A key that occurs twice in the text keeps its last value, without an
    // error.
    bool run() {
        for (;;) {
            skipBlank();
            if (i_ >= s_.size()) break;
            std::string key, value;
            // Taken after the blanks are skipped, so an error names the line where the entry
            // starts, even if the fault lies further down.
            size_t line = line_;
            if (!token(key)) {
                fail(line, "a key is expected");
                continue;
            }
            skipBlank();
            if (i_ < s_.size() && s_[i_] == ';') {  // "KEY"; maps the key to itself
                ++i_;
                out_[key] = key;
                continue;
            }
            if (i_ >= s_.size() || s_[i_] != '=') {
                fail(line, "'=' is expected after \"" + key + "\"");
                continue;
            }
            ++i_;
            skipBlank();
            if (!token(value)) {
                fail(line, "a text is expected for \"" + key + "\"");
                continue;
            }
            skipBlank();
            if (i_ >= s_.size() || s_[i_] != ';') {
                fail(line, "';' is expected after the text of \"" + key + "\"");
                continue;
            }
            ++i_;
            out_[key] = value;
        }
        return ok_;
    }

private:
    const std::string& s_;
    std::map<std::string, std::string>& out_;
    std::vector<std::string>* errors_;
    size_t i_ = 0;
    size_t line_ = 1;
    bool ok_ = true;

    // Records the error and moves the cursor past the next ';'. That step also guarantees
    // progress: a character that can start no key would otherwise be met again forever by the loop
    // in run().
    void fail(size_t line, const std::string& what) {
        ok_ = false;
        if (errors_) errors_->push_back("line " + std::to_string(line) + ": " + what);
        // Resume after the next ';' (or at the end).
        while (i_ < s_.size() && s_[i_] != ';') advance();
        if (i_ < s_.size()) ++i_;
    }

    // Steps over one character and keeps line_ right. Code that moves i_ directly must know that
    // it is not passing a newline, or count it itself.
    void advance() {
        if (s_[i_] == '\n') ++line_;
        ++i_;
    }

    // Skips white space and both comment styles, in any mix, until something else or the end.
    void skipBlank() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                advance();
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                size_t line = line_;
                i_ += 2;
                while (i_ + 1 < s_.size() && !(s_[i_] == '*' && s_[i_ + 1] == '/')) advance();
                if (i_ + 1 >= s_.size()) {
                    ok_ = false;
                    if (errors_) errors_->push_back("line " + std::to_string(line) + ": unterminated comment");
                    // Jumping to the end makes run() stop at its next check instead of reading the
                    // comment's body as entries.
                    i_ = s_.size();
                    return;
                }
                i_ += 2;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else {
                return;
            }
        }
    }

    // Needs exactly four hex digits at the position: from_chars stops early at any other
    // character, and the end pointer then does not match. The cursor is not moved.
    bool hex4(size_t at, uint32_t& v) const {
        if (at + 4 > s_.size()) return false;
        auto r = std::from_chars(s_.data() + at, s_.data() + at + 4, v, 16);
        return r.ec == std::errc() && r.ptr == s_.data() + at + 4;
    }

    static bool bareChar(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    // Reads a quoted or bare word at the cursor and appends it to out, which callers pass empty. A
    // bare word must have at least one character, whereas a quoted one may be empty.
    bool token(std::string& out) {
        if (i_ >= s_.size()) return false;
        if (s_[i_] != '"') {
            // A slash may be part of a bare word, but not where it opens a comment: a/b//note
            // gives a/b and leaves the rest to skipBlank().
            size_t start = i_;
            while (i_ < s_.size() && bareChar(s_[i_]) && !(s_[i_] == '/' && i_ + 1 < s_.size() && (s_[i_ + 1] == '*' || s_[i_ + 1] == '/')))
                ++i_;
            out = s_.substr(start, i_ - start);
            return !out.empty();
        }
        size_t line = line_;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_];
            if (c != '\\') {
                out += c;
                advance();
                continue;
            }
            if (i_ + 1 >= s_.size()) break;
            char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                case 'U':
                case 'u': {
                    uint32_t cp;
                    if (!hex4(i_, cp)) {
                        out += e;
                        break;
                    }
                    i_ += 4;
                    uint32_t lo;
                    if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' &&
                        (s_[i_ + 1] == 'U' || s_[i_ + 1] == 'u') && hex4(i_ + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        i_ += 6;
                    }
                    appendUtf8(out, cp);
                    break;
                }
                case '\n':
                    // The cursor has already jumped over this newline without advance(), so the
                    // line is counted here.
                    ++line_;
                    out += '\n';
                    break;
                default:
                    if (e >= '0' && e <= '7') {
                        // Octal escape of one to three digits, taken as a code point: \101 is 1*64
                        // + 0*8 + 1 = 65, an A. A fourth digit is ordinary text.
                        uint32_t v = uint32_t(e - '0');
                        for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
                            v = v * 8 + uint32_t(s_[i_++] - '0');
                        appendUtf8(out, v);
                    } else {
                        out += e;  // \" \\ \' and anything else: the character itself
                    }
            }
        }
        if (i_ >= s_.size()) {
            ok_ = false;
            if (errors_) errors_->push_back("line " + std::to_string(line) + ": unterminated text");
            return false;
        }
        ++i_;  // closing quote
        return true;
    }
};

// The shared state behind lookups. m guards both other members; loaded tells an empty table from
// one that was never read.
struct Tables {
    std::shared_mutex m;
    bool loaded = false;
    std::map<std::string, std::string> entries;
};

Tables& tables() {
    // Built on the first call, which the language makes thread-safe, so lookups made during static
    // initialisation also find it ready.
    static Tables t;
    return t;
}

// Merges the folder's tables into a new map without touching the shared one. Problems are logged,
// not returned: a missing folder gives an empty map, and an unreadable file is skipped.
std::map<std::string, std::string> loadFolder(const std::string& dir) {
    std::map<std::string, std::string> all;
    std::map<std::string, std::string> origin;  // key -> file, for clashes
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".strings") files.push_back(it->path());
    }
    if (ec) sysLog(LogLevel::Error, "String tables not found in " + dir + ": " + ec.message());
    // Directory order is unspecified. Sorting fixes which file wins when two define the same key:
    // the later name, so b.strings overrides a.strings.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        Bytes bytes;
        std::string err;
        if (!readFile(f.string(), bytes, &err)) {
            sysLog(LogLevel::Error, "String table skipped: " + err);
            continue;
        }
        // Parsed into its own map so that a clash with an earlier file can be seen before the
        // merge overwrites it.
        std::map<std::string, std::string> one;
        std::vector<std::string> errors;
        parseStringsText(std::string(bytes.begin(), bytes.end()), one, &errors);
        for (const auto& e : errors) sysLog(LogLevel::Error, "String table " + f.filename().string() + " " + e);
        for (auto& [k, v] : one) {
            auto prev = all.find(k);
            if (prev != all.end() && prev->second != v)
                sysLog(LogLevel::Error, "Text key " + k + " is defined differently in " + origin[k] + " and " +
                                            f.filename().string());
            all[k] = v;
            origin[k] = f.filename().string();
        }
    }
    return all;
}

}  // namespace

// Adds to out rather than replacing it: keys already there are overwritten only if the text
// defines them. errors may be null when just the result matters.
bool parseStringsText(const std::string& text, std::map<std::string, std::string>& out,
                      std::vector<std::string>* errors) {
    return StringsParser(text, out, errors).run();
}

void loadStringTables(const std::string& dir) {
    const std::string folder = dir.empty() ? resourceDir() + "/strings/en" : dir;
    // Files are read and parsed before the lock is taken, so lookups in other threads wait only
    // for the map to be moved in.
    auto entries = loadFolder(folder);
    Tables& t = tables();
    std::unique_lock<std::shared_mutex> l(t.m);
    t.entries = std::move(entries);
    // Set even when the folder gave nothing, so a missing folder is not searched again at each
    // lookup.
    t.loaded = true;
}

// Returns a copy, because a later load may replace the map once the lock is released. An unknown
// key gives the fallback, or the key itself when the fallback is empty.
std::string localizedString(const std::string& key, const std::string& fallback) {
    Tables& t = tables();
    {
        std::shared_lock<std::shared_mutex> l(t.m);
        if (t.loaded) {
            auto it = t.entries.find(key);
            if (it != t.entries.end()) return it->second;
            return fallback.empty() ? key : fallback;
        }
    }
    {
        // First use: load the default tables once.
        static std::once_flag once;
        // The reader lock above must be released by now, since loading takes the same mutex as a
        // writer and would block on it. Threads arriving meanwhile wait here until the load is
        // done.
        std::call_once(once, [] {
            bool need;
            {
                std::shared_lock<std::shared_mutex> l(tables().m);
                // Checked again because another thread may have loaded tables explicitly since the
                // first look; the defaults must not replace those.
                need = !tables().loaded;
            }
            if (need) loadStringTables();
        });
    }
    std::shared_lock<std::shared_mutex> l(t.m);
    auto it = t.entries.find(key);
    if (it != t.entries.end()) return it->second;
    return fallback.empty() ? key : fallback;
}

// ---------------------------------------------------------------------------------------
// The formatter. It never hands a translated text to printf: it walks the format itself,
// takes each argument from the list (or none), and only passes printf formats it built
// from checked pieces.

namespace {

// Upper bound for width and precision, so that a format or a star argument cannot ask for huge
// padding. Clamping after each digit also keeps the running value at 5129 or less before the
// clamp, far from overflow.
constexpr int kMaxWidth = 512;

// Accepts the text only if all of it, apart from outer blanks, is a decimal number that fits: " 42
// " passes, while "42px", "4.2" and an empty text fail. The plus sign is stepped over because
// from_chars does not take one.
bool parseInt(const std::string& text, long long& out) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (b < e && text[b] == '+') ++b;
    auto r = std::from_chars(text.data() + b, text.data() + e, out, 10);
    return r.ec == std::errc() && r.ptr == text.data() + e && b < e;
}

// Same rules as parseInt() for floating point. from_chars ignores the locale, so the decimal
// separator in arguments is a point everywhere.
bool parseDouble(const std::string& text, double& out) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (b < e && text[b] == '+') ++b;
    auto r = std::from_chars(text.data() + b, text.data() + e, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == text.data() + e && b < e;
}

// Length in bytes of the first `chars` UTF-8 characters of s.
size_t utf8Prefix(const std::string& s, size_t chars) {
    size_t i = 0;
    while (i < s.size() && chars > 0) {
        // Takes the lead byte, then its continuation bytes (binary 10xxxxxx), so a cut never
        // splits a character. With "é" (C3 A9) and one character the result is 2.
        ++i;
        while (i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

size_t utf8Length(const std::string& s) {
    size_t n = 0;
    for (char c : s)
        if ((uint8_t(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Fills with spaces up to width, counted in characters because printf would count bytes and
// misalign accented text. A width of 0 or -1 adds nothing, and longer text is not cut.
std::string pad(std::string s, int width, bool left) {
    size_t len = utf8Length(s);
    if (width > 0 && len < size_t(width)) {
        std::string fill(size_t(width) - len, ' ');
        s = left ? s + fill : fill + s;
    }
    return s;
}

template <class T>
std::string printfBuilt(const std::string& fmt, T value) {
    // The first call only measures. The buffer gets one byte more for the terminating zero, which
    // the resize then drops. The type of value must match the conversion in fmt.
    int n = std::snprintf(nullptr, 0, fmt.c_str(), value);
    if (n <= 0) return "";
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt.c_str(), value);
    out.resize(size_t(n));
    return out;
}

}  // namespace

// Works through the format one conversion at a time: position, flags, width, precision and length
// are read in printf's order, then the argument is fetched and converted. Missing arguments
// produce nothing and surplus ones are ignored.
std::string formatString(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    size_t nextArg = 0;
    const size_t n = format.size();
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Hands out the next unused argument, or null at the end of the list. Positional arguments do
    // not move this counter, so "%2$s %s" with a and b gives "b a".
    auto takeSequential = [&]() -> const std::string* { return nextArg < args.size() ? &args[nextArg++] : nullptr; };

    size_t i = 0;
    while (i < n) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        const size_t start = i;
        size_t j = i + 1;
        if (j < n && format[j] == '%') {
            out += '%';
            i = j + 1;
            continue;
        }
        // Positional argument: %N$...
        size_t position = 0;
        {
            // Looks ahead with its own index, since the digits may turn out to be a width. In
            // "%5d" no '$' follows, j stays put and the 5 is read again below; in "%2$s" j moves
            // past the '$'.
            size_t k = j;
            size_t v = 0;
            while (k < n && isDigit(format[k]) && v < 100000) v = v * 10 + size_t(format[k++] - '0');
            if (k < n && format[k] == '$' && k > j && v > 0) {
                position = v;
                j = k + 1;
            }
        }
        std::string flags;
        while (j < n && (format[j] == '-' || format[j] == '+' || format[j] == ' ' || format[j] == '#' || format[j] == '0' ||
                         format[j] == '\'')) {
            // Each flag is kept once, so repeated ones cannot lengthen the built format. The
            // apostrophe is accepted but dropped, as standard C does not define it.
            if (format[j] != '\'' && flags.find(format[j]) == std::string::npos) flags += format[j];
            ++j;
        }
        int width = -1;
        bool widthFromArg = false;
        if (j < n && format[j] == '*') {
            widthFromArg = true;
            ++j;
        } else {
            int v = 0;
            bool any = false;
            while (j < n && isDigit(format[j])) {
                v = std::min(kMaxWidth, v * 10 + (format[j++] - '0'));
                any = true;
            }
            if (any) width = v;
        }
        int precision = -1;
        bool precisionFromArg = false;
        if (j < n && format[j] == '.') {
            ++j;
            if (j < n && format[j] == '*') {
                precisionFromArg = true;
                ++j;
            } else {
                int v = 0;
                while (j < n && isDigit(format[j])) v = std::min(kMaxWidth, v * 10 + (format[j++] - '0'));
                // A point without digits means precision 0, as in printf.
                precision = v;
            }
        }
        // Length modifiers are skipped: arguments arrive as text, and the real size is set when
        // the printf format is built.
        while (j < n && (format[j] == 'h' || format[j] == 'l' || format[j] == 'q' || format[j] == 'L' ||
                         format[j] == 'z' || format[j] == 'j' || format[j] == 't'))
            ++j;
        if (j >= n) {  // a '%' left open at the end: shown as it stands
            out.append(format, start, std::string::npos);
            break;
        }
        const char conv = format[j];
        static const std::string kConversions = "@sSdiuxXofFeEgGaAcCp";
        if (kConversions.find(conv) == std::string::npos) {
            // Not a conversion we know (%n among them): the text stands as written.
            out.append(format, start, j + 1 - start);
            i = j + 1;
            continue;
        }
        // Moved on before any argument is fetched, so that leaving early for a missing one
        // continues after this conversion.
        i = j + 1;

        // Star arguments come before the value, in the order printf takes them.
        if (widthFromArg) {
            long long w = 0;
            const std::string* a = takeSequential();
            if (a && parseInt(*a, w)) {
                // A negative star width means left-aligned, as in printf: "%*d" with -6 and 42
                // gives 42 followed by four spaces.
                if (w < 0) {
                    if (flags.find('-') == std::string::npos) flags += '-';
                    w = w < -kMaxWidth ? kMaxWidth : -w;  // never negates the most negative value
                }
                width = int(std::min<long long>(w, kMaxWidth));
            }
        }
        if (precisionFromArg) {
            long long p = -1;
            const std::string* a = takeSequential();
            // A negative or unreadable precision is used up but leaves precision unset, as if none
            // had been written.
            if (a && parseInt(*a, p) && p >= 0) precision = int(std::min<long long>(p, kMaxWidth));
        }
        const std::string* arg = nullptr;
        if (position > 0)
            arg = position <= args.size() ? &args[position - 1] : nullptr;
        else
            arg = takeSequential();
        if (!arg) continue;  // no argument left: formats as nothing

        const bool left = flags.find('-') != std::string::npos;
        std::string spec = "%" + flags;
        if (width >= 0) spec += std::to_string(width);
        switch (conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                long long v;
                double dv;
                bool ok = parseInt(*arg, v);
                // Lets "3.7" print as 3 with %d. The bounds lie just inside the range of long
                // long, since casting a double beyond it is undefined; NaN fails both comparisons.
                if (!ok && parseDouble(*arg, dv) && dv > -9.2e18 && dv < 9.2e18) {
                    v = (long long)dv;
                    ok = true;
                }
                if (!ok) {
                    // An argument that is no number, or is too large, is shown as its own text,
                    // padded to the width, rather than as 0.
                    out += pad(*arg, width, left);
                    break;
                }
                // The value is always passed as a 64-bit integer, so the built format carries "ll"
                // whatever the original said: "%05d" with 42 becomes "%05lld" and prints 00042.
                if (precision >= 0) spec += "." + std::to_string(precision);
                if (conv == 'd' || conv == 'i')
                    out += printfBuilt(spec + "lld", v);
                else
                    out += printfBuilt(spec + "ll" + conv, (unsigned long long)v);
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                double v;
                if (!parseDouble(*arg, v)) {
                    out += pad(*arg, width, left);
                    break;
                }
                if (precision >= 0) spec += "." + std::to_string(precision);
                out += printfBuilt(spec + conv, v);
                break;
            }
            case 'c':
            case 'C':
                // Prints the argument's first character, not the character with that code: "65"
                // gives 6.
                out += pad(arg->substr(0, utf8Prefix(*arg, 1)), width, left);
                break;
            default: {  // @ s S p: the text itself
                // Precision counts characters, not bytes: "%.2s" with "héllo" gives "hé", which is
                // three bytes.
                std::string s = precision >= 0 ? arg->substr(0, utf8Prefix(*arg, size_t(precision))) : *arg;
                out += pad(s, width, left);
            }
        }
    }
    return out;
}

}  // namespace ql
