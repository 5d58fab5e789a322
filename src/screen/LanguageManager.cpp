/*
 * Answers which keys and modifiers type a character, from tables built once by the constructor and
 * only read afterwards. The shared instance is made by whichever comes first, a caller that needs
 * it or a preparing thread, and both meet in one mutex-guarded state. Mac and RDP lookups resolve
 * the layout id, fetch a token string and turn it into press, tap and release steps. Keysym
 * lookups read per-mapping step tables that the constructor assembles from a tab-delimited file,
 * which needs the accent tables filled first. Layout id resolution is static and works without any
 * loaded table.
 */
#include "screen/LanguageManager.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "catalogue/ServerInfo.h"
#include "platform/Paths.h"
#include "platform/ui/TextUtil.h"

namespace ql {

namespace {

// Used when the input language matches no row of the locale table, neither in full nor by its
// primary part.
constexpr const char* kUSLayout = "com.apple.keylayout.US";

// Input language -> Apple layout id.
const std::pair<const char*, const char*> kLocaleLayouts[] = {
    {"en-US", "com.apple.keylayout.US"},          {"en-GB", "com.apple.keylayout.British"},
    {"en-CA", "com.apple.keylayout.Canadian"},    {"de-DE", "com.apple.keylayout.German"},
    {"de-CH", "com.apple.keylayout.SwissGerman"}, {"de-AT", "com.apple.keylayout.Austrian"},
    {"fr-FR", "com.apple.keylayout.French"},      {"fr-CH", "com.apple.keylayout.SwissFrench"},
    {"fr-CA", "com.apple.keylayout.Canadian-CSA"}, {"it-IT", "com.apple.keylayout.Italian-Pro"},
    {"pt-BR", "com.apple.keylayout.Portuguese"},  {"es-ES", "com.apple.keylayout.Spanish"},
    {"hu-HU", "com.apple.keylayout.Hungarian"},   {"he-IL", "com.apple.keylayout.Hebrew"},
    {"ar", "com.apple.keylayout.Arabic"},         {"nl-NL", "com.apple.keylayout.Dutch"},
    {"sv-SE", "com.apple.keylayout.Swedish"},     {"nb-NO", "com.apple.keylayout.Norwegian"},
    {"da-DK", "com.apple.keylayout.Danish"},      {"fi-FI", "com.apple.keylayout.Finnish"},
    {"ru-RU", "com.apple.keylayout.Russian"},     {"pl-PL", "com.apple.keylayout.Polish"},
    {"cs-CZ", "com.apple.keylayout.Czech"},       {"tr-TR", "com.apple.keylayout.Turkish"},
    {"el-GR", "com.apple.keylayout.Greek"},       {"hr-HR", "com.apple.keylayout.Croatian"},
    {"ro-RO", "com.apple.keylayout.Romanian"},    {"sk-SK", "com.apple.keylayout.Slovak"},
    {"th-TH", "com.apple.keylayout.Thai"},        {"uk-UA", "com.apple.keylayout.Ukrainian"},
    {"vi-VN", "com.apple.keylayout.Vietnamese"},
};

// Apple layout id -> Windows keyboard layout id; the first match wins. British shares the
// US id: the same id picks the character table and is announced to the server.
const std::pair<const char*, int> kWindowsLayouts[] = {
    {"com.apple.keylayout.US", 0x409},          {"com.apple.keylayout.German", 0x407},
    {"com.apple.keylayout.French", 0x40C},      {"com.apple.keylayout.Italian-Pro", 0x410},
    {"com.apple.keylayout.Canadian-CSA", 0x1009}, {"com.apple.keylayout.Austrian", 0x407},
    {"com.apple.keylayout.Portuguese", 0x416},  {"com.apple.keylayout.Spanish", 0x40A},
    {"com.apple.keylayout.Hungarian", 0x40E},   {"com.apple.keylayout.Irish", 0x1809},
    {"com.apple.keylayout.Hebrew", 0x40D},      {"com.apple.keylayout.Urdu", 0x420},
    {"com.apple.keylayout.Arabic", 0x401},      {"com.apple.keylayout.Dvorak", 0x10409},
    {"com.apple.keylayout.Dutch", 0x413},       {"com.apple.keylayout.Swedish", 0x41D},
    {"com.apple.keylayout.Norwegian", 0x414},   {"com.apple.keylayout.Danish", 0x406},
    {"com.apple.keylayout.Finnish", 0x40B},     {"com.apple.keylayout.Russian", 0x419},
    {"com.apple.keylayout.Polish", 0x415},      {"com.apple.keylayout.Czech", 0x405},
    {"com.apple.keylayout.Turkish", 0x41F},     {"com.apple.keylayout.Greek", 0x408},
    {"com.apple.keylayout.Croatian", 0x41A},    {"com.apple.keylayout.Romanian", 0x418},
    {"com.apple.keylayout.Slovak", 0x41B},      {"com.apple.keylayout.Thai", 0x41E},
    {"com.apple.keylayout.Ukrainian", 0x422},   {"com.apple.keylayout.Bulgarian", 0x402},
    {"com.apple.keylayout.Latvian", 0x426},     {"com.apple.keylayout.Slovenian", 0x424},
    {"com.apple.keylayout.Vietnamese", 0x42A},  {"com.apple.keylayout.British", 0x409},
};

// Diacritic tag -> base letter -> accented letter.
const struct {
    // Must equal the text in the NUM column of the mapping file's dead-key rows, since
    // loadMappingFile finds the dead key of an accent by this tag.
    const char* tag;
    // Tags with fewer than six letters leave the remaining pairs as null pointers, which the
    // constructor skips. A seventh letter needs a larger array.
    std::pair<const char*, const char*> letters[6];
} kDiacritics[] = {
    {"TWODOTS", {{"a", "\u00E4"}, {"e", "\u00EB"}, {"i", "\u00EF"}, {"o", "\u00F6"}, {"u", "\u00FC"}, {"y", "\u00FF"}}},
    {"SLASH", {{"a", "\u00E1"}, {"e", "\u00E9"}, {"i", "\u00ED"}, {"o", "\u00F3"}, {"u", "\u00FA"}}},
    {"BACKSLASH", {{"a", "\u00E0"}, {"e", "\u00E8"}, {"i", "\u00EC"}, {"o", "\u00F2"}, {"u", "\u00F9"}}},
    {"CARROT", {{"a", "\u00E2"}, {"e", "\u00EA"}, {"i", "\u00EE"}, {"o", "\u00F4"}, {"u", "\u00FB"}}},
    {"TILDA", {{"n", "\u00F1"}, {"o", "\u00F5"}, {"a", "\u00E3"}}},
};

// The returned reference may be used only while inputLanguageLock() is held. An empty string means
// no override, so the locale variables decide.
std::string& inputLanguageOverride() {
    static std::string lang;
    return lang;
}
std::mutex& inputLanguageLock() {
    static std::mutex m;
    return m;
}

// A field of the mapping file as the character it stands for.
std::string fieldCharacter(const std::string& f) {
    // The file quotes some fields as CSV does: a comma arrives as "," with its quotes and a
    // quotation mark as four quotes. Both are settled first, because the general rule below would
    // turn the second one into the right character only by position.
    if (f == "\",\"") return ",";
    if (f == "\"\"\"\"") return "\"";
    std::u32string cps = utf8ToUtf32(f);
    // Of several code points the second is taken, which strips the quotes of a quoted character:
    // the three code points of "a" in quotes give a. Counting code points, not bytes, keeps a lone
    // é whole. An empty field stays empty.
    if (cps.size() > 1) return utf32ToUtf8(cps.substr(1, 1));
    return f;
}

// On a false return `out` is unchanged. The regular-file test comes first because some standard
// libraries open a directory as a stream without an error.
bool readFile(const std::string& path, std::string& out) {
    if (!isRegularFile(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A missing file, text that does not parse and a root that is not a dictionary all end as an empty
// dictionary, so the constructor needs no error path.
Value loadPlist(const std::string& path) {
    std::string text;
    if (!readFile(path, text)) return Value(Value::Dict{});
    auto v = Value::fromPlist(Bytes(text.begin(), text.end()));
    // Moved, not copied: a copy of the tables would leave a second one's worth of freed
    // memory behind in the loading thread's heap.
    if (v && v->isDict()) return std::move(*v);
    return Value(Value::Dict{});
}

// A key token of the layout tables as the key name of its step.
std::string stepName(const std::string& token) {
    // The names must stay the ones loadMappingFile writes into its steps, so that both kinds of
    // sequence name a modifier alike. Any other token is the key itself and passes through
    // unchanged.
    if (token == "shift") return "Shift";
    if (token == "opt") return "Opt";
    if (token == "cmd") return "Cmd";
    if (token == "ctrl") return "Ctrl";
    return token;
}

}  // namespace

namespace {

// The application's instance, made once: on the first thread that needs it, or on a thread
// of its own that a session starts (prepareSharedLanguageManager).
struct SharedTables {
    // Guards `tables`, `loading` and the start of `loader`. It is not held while the files are
    // read.
    std::mutex lock;
    std::condition_variable made;
    std::unique_ptr<LanguageManager> tables;
    // True from the moment a thread claims the load until `tables` is set. Checking it together
    // with `tables` under the lock is what keeps a second load from starting.
    bool loading = false;
    // Assigned at most once, because `tables` is never reset after a load. Assigning over a thread
    // that is still joinable would end the program.
    std::thread loader;
    ~SharedTables() {
        // A load still running at the end of the program ends before what it fills goes.
        // (It uses nothing else that ends with the program: the folder comes with it.)
        if (loader.joinable()) loader.join();
    }
};

SharedTables& sharedTables() {
    // The language makes the first initialization of a local static thread-safe, so two threads
    // arriving together get the same state and mutex.
    static SharedTables shared;
    return shared;
}

std::string tablesFolder() { return resourceDir() + "/keyboard"; }

}  // namespace

LanguageManager& LanguageManager::sharedLanguageManager() {
    SharedTables& s = sharedTables();
    std::unique_lock<std::mutex> l(s.lock);
    if (!s.tables && !s.loading) {
        s.loading = true;
        const std::string folder = tablesFolder();
        // The lock is released during the slow file reading, so that sharedLanguageManagerIsReady
        // and prepareSharedLanguageManager return at once meanwhile. `loading` is already set and
        // keeps other threads from loading too.
        l.unlock();
        auto tables = std::make_unique<LanguageManager>(folder);
        l.lock();
        s.tables = std::move(tables);
        s.loading = false;
        s.made.notify_all();
    }
    // Returns immediately when the tables exist, including for the thread that has just made them.
    // The predicate also covers a notification sent before the wait began and wake-ups without
    // one.
    s.made.wait(l, [&] { return s.tables != nullptr; });
    // The reference outlives the lock because the pointer is set once and not replaced until the
    // program ends.
    return *s.tables;
}

void LanguageManager::prepareSharedLanguageManager() {
    SharedTables& s = sharedTables();
    std::lock_guard<std::mutex> l(s.lock);
    if (s.tables || s.loading) return;
    s.loading = true;
    // The folder is computed here, on the calling thread, and moved into the closure by value.
    // Capturing `s` by reference holds because its destructor joins this thread. The lock is still
    // held while `loader` is assigned, so the new thread cannot publish its tables before that.
    s.loader = std::thread([&s, folder = tablesFolder()] {
        auto tables = std::make_unique<LanguageManager>(folder);
        std::lock_guard<std::mutex> done(s.lock);
        s.tables = std::move(tables);
        s.loading = false;
        s.made.notify_all();
    });
}

bool LanguageManager::sharedLanguageManagerIsReady() {
    SharedTables& s = sharedTables();
    std::lock_guard<std::mutex> l(s.lock);
    return s.tables != nullptr;
}

LanguageManager::LanguageManager(const std::string& folder) {
    macScancodeDictionary_ = loadPlist(folder + "/languages.plist");
    rdpScancodeDictionary_ = loadPlist(folder + "/languages-rdp.plist");
    for (const auto& [name, id] : macScancodeDictionary_["namesDict"].dict()) {
        (void)id;
        languageNames_.push_back(name);  // the dictionary keeps its keys sorted
    }
    // Put in front after the sorted names are collected, so it leads the list whatever the other
    // names are.
    languageNames_.insert(languageNames_.begin(), "Automatic");
    for (const auto& d : kDiacritics)
        for (const auto& [base, accented] : d.letters)
            if (base) diacriticDictionaryDictionary_[d.tag][base] = accented;
    // Has to come after the accent loop: loadMappingFile reads diacriticDictionaryDictionary_ to
    // decide which letters go through a dead key.
    loadMappingFile(folder + "/MappingDictionary.txt");
}

// ---------------------------------------------------------------- names and ids

std::optional<std::string> LanguageManager::languageIDForName(const std::string& name) const {
    // The empty string is a valid answer, the id of the automatic layout, and differs from
    // nullopt, which means the name is unknown.
    if (name == "Automatic") return std::string();
    const Value& id = macScancodeDictionary_["namesDict"][name];
    if (!id.isString()) return std::nullopt;
    return id.asString();
}

std::string LanguageManager::languageNameForID(const std::string& layoutId) const {
    if (layoutId.empty()) return "Automatic";
    // If two names share an id, the first in the sorted list is returned.
    for (const std::string& name : languageNames_)
        if (name != "Automatic" && languageIDForName(name) == layoutId) return name;
    return "";
}

// Passing an empty string removes the override and returns inputLanguage() to the locale
// variables.
void LanguageManager::setInputLanguage(const std::string& language) {
    std::lock_guard<std::mutex> l(inputLanguageLock());
    inputLanguageOverride() = language;
}

std::string LanguageManager::inputLanguage() {
    {
        std::lock_guard<std::mutex> l(inputLanguageLock());
        // The returned string is copied before the guard releases the mutex, so a concurrent
        // setInputLanguage cannot change it.
        if (!inputLanguageOverride().empty()) return inputLanguageOverride();
    }
    // "de_CH.UTF-8@euro" -> "de-CH".
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        // An unset or empty variable passes the decision to the next one. The first with content
        // decides alone.
        if (!v || !*v) continue;
        std::string s = v;
        s = s.substr(0, s.find_first_of(".@"));
        // Stops the search instead of trying the next variable: LC_ALL=C with LANG=de_DE.UTF-8
        // gives "en-US". "C.UTF-8" ends here too, its suffix being cut already.
        if (s == "C" || s == "POSIX" || s.empty()) break;
        std::replace(s.begin(), s.end(), '_', '-');
        return s;
    }
    return "en-US";
}

std::string LanguageManager::getLocaleIDForMappingID(const std::string& layoutId) {
    if (!layoutId.empty()) return layoutId;
    std::string lang = inputLanguage();
    // The second pass compares only the part before the hyphen with whole table entries, so it can
    // match just entries without a region: "ar-EG" finds "ar", while "de-LU" finds nothing and
    // gets the US layout.
    std::string primary = lang.substr(0, lang.find('-'));
    for (const auto& [l, id] : kLocaleLayouts)
        if (lang == l) return id;
    for (const auto& [l, id] : kLocaleLayouts)
        if (primary == l) return id;
    return kUSLayout;
}

int LanguageManager::getRDPKeyboardLayoutForMappingID(const std::string& layoutId) {
    std::string id = getLocaleIDForMappingID(layoutId);
    for (const auto& [apple, windows] : kWindowsLayouts)
        if (id == apple) return windows;
    return -1;
}

// ---------------------------------------------------------------- steps of a character

std::optional<KeyTypePairs> LanguageManager::getMacScancodeMappedKeyTypePairArrayForUnmappedKey(
    const std::string& character, const std::string& layoutId, bool isRDP) const {
    std::string id = getLocaleIDForMappingID(layoutId);
    const Value* table;
    std::string key;
    if (isRDP) {
        char buf[16];
        // The text must match the keys of the RDP table exactly, with upper-case digits padded to
        // eight: 0x407 becomes "0x00000407". A layout without a Windows id gives -1, printed as
        // "0xFFFFFFFF". Ten characters and the terminator fit the buffer.
        std::snprintf(buf, sizeof buf, "0x%08X", unsigned(getRDPKeyboardLayoutForMappingID(layoutId)));
        key = buf;
        table = &rdpScancodeDictionary_["languagesDict"];
    } else {
        key = id;
        table = &macScancodeDictionary_["languagesDict"];
    }
    const Value& tokens = (*table)[key][character];
    if (!tokens.isString() || tokens.asString().empty()) return std::nullopt;
    // Modifiers wrap the key, the one named last outermost: ctrl-shift-a gives Shift down,
    // Ctrl down, a, Ctrl up, Shift up.
    KeyTypePairs steps;
    std::string text = tokens.asString();
    size_t start = 0;
    // `start` ends one past the length, which stops the loop. For "shift-a" the tokens begin at 0
    // and 6, and the next start, 8, exceeds the length 7.
    while (start <= text.size()) {
        size_t end = text.find('-', start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        if (token == "shift" || token == "opt" || token == "cmd" || token == "ctrl") {
            // Adding the press at the front and the release at the back keeps the list symmetric,
            // so each modifier encloses all steps gathered so far.
            steps.insert(steps.begin(), KeyTypePair(stepName(token), kKeyPressDown));
            steps.emplace_back(stepName(token), kKeyPressUp);
        } else {
            // With only modifier pairs in the list its size is even and the middle lies between
            // presses and releases. After "shift" there are two steps, so the key goes in at index
            // 1: Shift down, key, Shift up. A modifier named after the key still wraps it.
            steps.insert(steps.begin() + long(steps.size() / 2), KeyTypePair(token, kKeyPressTap));
        }
    }
    return steps;
}

// The pointer refers to this object's own table and is valid as long as the object. An unknown
// name gives nullptr.
const std::map<std::string, KeyTypePairs>* LanguageManager::mapping(const std::string& name) const {
    auto it = mappingDictionaryDictionary_.find(name);
    return it == mappingDictionaryDictionary_.end() ? nullptr : &it->second;
}

KeyTypePairs LanguageManager::getMappedKeyTypePairArrayForUnmappedKey(const std::string& character,
                                                                     int mappingType) const {
    // loadMappingFile makes no table for the "EN_US" column, so that mapping always falls through
    // to the plain tap below.
    if (const auto* m = mapping(ServerInfo::getKeyboardMappingDictionaryNameForValue(mappingType))) {
        auto it = m->find(character);
        if (it != m->end() && !it->second.empty()) return it->second;
    }
    return {KeyTypePair(character, kKeyPressTap)};
}

// ---------------------------------------------------------------- the mapping file

std::vector<std::map<std::string, std::string>> LanguageManager::arrayWithContentsOfTabDelimitedFile(
    const std::string& path) {
    std::vector<std::map<std::string, std::string>> rows;
    std::string bytes;
    if (!readFile(path, bytes)) return rows;
    bool bigEndian = false;
    size_t at = 0;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) bigEndian = true, at = 2;
    else if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) at = 2;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Reads whole pairs only, so an odd last byte is dropped. In little-endian order the bytes 61
    // 00 give 0x0061, the letter a.
    for (; at + 1 < bytes.size(); at += 2) {
        uint8_t a = uint8_t(bytes[at]), b = uint8_t(bytes[at + 1]);
        units += char16_t(bigEndian ? (a << 8) | b : (b << 8) | a);
    }
    // Converting the whole text before splitting keeps surrogate pairs together. Searching the
    // UTF-8 result for tabs and line ends is sound, since ASCII bytes never occur inside a
    // multi-byte character.
    std::string text = utf16ToUtf8(units);
    std::vector<std::string> columns;
    size_t pos = 0;
    while (pos < text.size()) {
        // Only CR LF ends a line; a lone LF stays part of its field. The last line may lack the
        // ending, in which case `pos` moves past the end and the loop stops.
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        // Blank lines produce no row and so do not shift the row numbers loadMappingFile depends
        // on.
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t f = 0;
        // Empty fields are kept to hold the columns in place: a, tab, tab, b gives three fields,
        // the middle one empty.
        while (true) {
            size_t tab = line.find('\t', f);
            fields.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
            if (tab == std::string::npos) break;
            f = tab + 1;
        }
        // The first non-blank line is also returned as a row, each name mapped to itself, because
        // callers have no other way to learn the columns.
        if (columns.empty()) {
            columns = fields;
            rows.emplace_back();
            for (const auto& c : columns) rows.back()[c] = c;
            continue;
        }
        std::map<std::string, std::string> row;
        // A short line leaves its missing columns out of the map, so readers must expect absent
        // keys.
        for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) row[columns[i]] = fields[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// Works in passes that depend on each other: collect US keys and dead keys, build single-key
// sequences, then join dead keys with the base letters' finished sequences. Without any rows the
// mapping tables stay empty.
void LanguageManager::loadMappingFile(const std::string& path) {
    auto rows = arrayWithContentsOfTabDelimitedFile(path);
    if (rows.empty()) return;
    // The first row names the columns; data rows count from 0 after it.
    std::vector<std::string> names;
    for (const auto& [column, _] : rows.front())
        if (column != "SHIFT" && column != "OPT" && column != "NUM" && column != "EN_US") names.push_back(column);
    // Creates an entry for every mapping, so mapping() finds even one that ends up with no
    // characters.
    for (const auto& n : names) mappingDictionaryDictionary_[n];
    rows.erase(rows.begin());

    // Treats a column missing from a short row like an empty field.
    auto get = [](const std::map<std::string, std::string>& row, const std::string& k) {
        auto it = row.find(k);
        return it == row.end() ? std::string() : it->second;
    };
    std::map<std::string, int> us;                                       // US character -> its key's code
    std::map<std::string, std::map<std::string, KeyTypePairs>> deadKeys;  // mapping -> tag -> steps
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Data rows 0 to 4 describe dead keys and hold an accent tag in NUM; from row 5 on NUM is
        // a character code. Inserting or removing a row near the top of the file would break this
        // split.
        if (i >= 5) {
            std::string c = fieldCharacter(get(row, "EN_US"));
            // emplace keeps the first code when a US character appears in several rows.
            if (!c.empty()) us.emplace(c, std::atoi(get(row, "NUM").c_str()));
            continue;
        }
        for (const auto& m : names) {
            std::string f = get(row, m);
            bool shift = false, opt = false;
            // The prefixes must go before fieldCharacter runs, which would otherwise reduce
            // "SHIFT_x" to its second character, H. A field "OPT_u" becomes Opt down, u, Opt up;
            // with both prefixes Shift encloses Opt.
            for (size_t p; (p = f.find("SHIFT_")) != std::string::npos;) f.erase(p, 6), shift = true;
            for (size_t p; (p = f.find("OPT_")) != std::string::npos;) f.erase(p, 4), opt = true;
            f = fieldCharacter(f);
            if (f.empty()) continue;
            KeyTypePairs steps;
            if (shift) steps.emplace_back("Shift", kKeyPressDown);
            if (opt) steps.emplace_back("Opt", kKeyPressDown);
            steps.emplace_back(f, kKeyPressTap);
            if (opt) steps.emplace_back("Opt", kKeyPressUp);
            if (shift) steps.emplace_back("Shift", kKeyPressUp);
            deadKeys[m][get(row, "NUM")] = std::move(steps);
        }
    }
    // The tag of every lower-case accented letter.
    std::map<std::string, std::string> tagOf;
    // Reverses the accent tables, for instance ä to TWODOTS, so the next pass can ask whether a
    // character has a dead key.
    for (const auto& [tag, letters] : diacriticDictionaryDictionary_)
        for (const auto& [base, accented] : letters) tagOf[accented] = tag;

    // Characters typed with one key of the US layout (and Shift or Option), every character
    // row from the first on.
    for (size_t i = 5; i < rows.size(); ++i) {
        const auto& row = rows[i];
        bool shift = get(row, "SHIFT") == "YES", opt = get(row, "OPT") == "YES";
        // NUM is read as a character code, so 97 gives "a". That character is looked up among the
        // US characters, and the code found there names the key to tap.
        std::string base(1, char(static_cast<signed char>(std::atoi(get(row, "NUM").c_str()))));
        auto key = us.find(base);
        if (key == us.end()) continue;  // no US key: nothing to press
        std::string k(1, char(static_cast<signed char>(key->second)));
        for (const auto& m : names) {
            std::string p = fieldCharacter(get(row, m));
            auto& table = mappingDictionaryDictionary_[m];
            // The first row that yields a character decides its keys; later rows with the same
            // character are ignored.
            if (p.empty() || table.count(p)) continue;
            // An accented letter with a dead key in this mapping is typed through it below.
            if (auto t = tagOf.find(p); t != tagOf.end() && deadKeys[m].count(t->second)) continue;
            KeyTypePairs steps;
            if (shift) steps.emplace_back("Shift", kKeyPressDown);
            if (opt) steps.emplace_back("Opt", kKeyPressDown);
            steps.emplace_back(k, kKeyPressTap);
            if (opt) steps.emplace_back("Opt", kKeyPressUp);
            if (shift) steps.emplace_back("Shift", kKeyPressUp);
            table[p] = std::move(steps);
        }
    }
    // Accented letters: the dead key, then the whole sequence of the base letter (with its
    // Shift for the upper-case letter). Without a dead key the letter keeps its own key or,
    // having none, is typed as itself.
    for (const auto& m : names) {
        auto& table = mappingDictionaryDictionary_[m];
        for (const auto& [tag, letters] : diacriticDictionaryDictionary_) {
            auto dead = deadKeys[m].find(tag);
            // Letters of an accent without a dead key in this mapping were let through by the
            // previous pass and keep what it gave them.
            if (dead == deadKeys[m].end()) continue;
            for (const auto& [base, accented] : letters) {
                // The base letter must already have its sequence, which is why this pass runs
                // last. A base letter missing from the mapping leaves its accented forms without a
                // dead-key sequence.
                auto lower = table.find(base);
                if (lower == table.end()) continue;
                // With a dead key of Opt down, u, Opt up and a base letter typed by a tap of a, ä
                // becomes Opt down, u, Opt up, a. The dead key's modifiers are released before the
                // base letter starts.
                KeyTypePairs steps = dead->second;
                steps.insert(steps.end(), lower->second.begin(), lower->second.end());
                table[accented] = std::move(steps);
                // The capital is looked up separately because its sequence carries its own Shift.
                // If the mapping lacks it, the lower-case entry just stored remains.
                auto upper = table.find(simpleUpperCase(base));
                if (upper == table.end()) continue;
                KeyTypePairs upperSteps = dead->second;
                upperSteps.insert(upperSteps.end(), upper->second.begin(), upper->second.end());
                table[simpleUpperCase(accented)] = std::move(upperSteps);
            }
        }
    }
}

// ---------------------------------------------------------------- key commands

std::vector<KeyCommandRef> LanguageManager::getKeyCommandsWithKeyboardMapping(int mappingType,
                                                                             const ShortcutActions& actions) const {
    // For "EN_US" the list holds 406 commands: four modifier sets with 94 characters, Tab, four
    // arrows and Escape make 400, and Shift alone adds the last six.
    std::vector<KeyCommandRef> commands;
    if (ServerInfo::getKeyboardMappingDictionaryNameForValue(mappingType) != "EN_US") return commands;
    const uint32_t sets[] = {kKeyModifierShift, kKeyModifierControl, kKeyModifierAlternate, kKeyModifierCommand,
                             kKeyModifierShift | kKeyModifierControl};
    for (uint32_t flags : sets) {
        // The range starts after the space, so space gets no command. Its end at 126 matters for
        // the type: a signed char cannot exceed 127, and a bound of 127 would never end the loop.
        if (flags != kKeyModifierShift)
            for (char c = 33; c <= 126; ++c) commands.push_back(std::make_shared<KeyCommand>(std::string(1, c), flags, actions.shortcut));
        commands.push_back(std::make_shared<KeyCommand>("\t", flags, actions.tab));
        for (const char* arrow : {KeyCommand::inputDownArrow, KeyCommand::inputUpArrow, KeyCommand::inputLeftArrow,
                                  KeyCommand::inputRightArrow})
            commands.push_back(std::make_shared<KeyCommand>(arrow, flags, actions.arrow));
        commands.push_back(std::make_shared<KeyCommand>(KeyCommand::inputEscape, flags, actions.escape));
    }
    return commands;
}

// ---------------------------------------------------------------- accents

bool LanguageManager::isDiacriticCharacter(const std::string& character) const {
    std::string upper = simpleUpperCase(character);
    for (const auto& [tag, letters] : diacriticDictionaryDictionary_)
        for (const auto& [base, accented] : letters)
            if (accented == character || accented == upper) return true;
    return false;
}

std::string LanguageManager::diacriticKeyForDecomposedDiacriticCharacter(char32_t mark) {
    // The result is the X of a layout table's "diacritic-X" entry, so each string must match the
    // table's spelling exactly. The grave accent is the ASCII character; the other four are not.
    // Unlisted marks, such as U+0327, give an empty string.
    switch (mark) {
        case 0x300: return "`";
        case 0x301: return "\u00B4";
        case 0x302: return "\u02C6";
        case 0x303: return "\u02DC";
        case 0x308: return "\u00A8";
        default: return "";
    }
}

std::string LanguageManager::diacriticTagForDiacriticType(int type) {
    // The position is the type number, so reordering changes what callers get. The spellings must
    // match kDiacritics, and the bound 5 below has to follow the length of this array; -1 or 5
    // gives an empty string.
    static const char* tags[] = {"TWODOTS", "SLASH", "BACKSLASH", "CARROT", "TILDA"};
    return type >= 0 && type < 5 ? tags[type] : "";
}

}  // namespace ql
