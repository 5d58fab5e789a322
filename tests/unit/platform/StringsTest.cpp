#include "platform/Strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string_view>

#include "TempDir.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace ql {
namespace {

TEST(StringsTest, FormatterNeverReadsPastItsArguments) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* format;
        Args args;
        const char* expected;
    };
    const Case cases[] = {
        {"%@ and %@", {"a", "b"}, "a and b"},
        {"%@ and %@", {"a"}, "a and "},
        {"%@%@%@%@", {}, ""},
        {"%d%%", {"50"}, "50%"},
        {"100%", {}, "100%"},
        {"%%d", {"1"}, "%d"},
        {"%2$@ before %1$@", {"x", "y"}, "y before x"},
        {"%1$@ %1$@", {"echo"}, "echo echo"},
        {"%3$@|%1$@", {"a"}, "|a"},
        {"%0$@", {"a"}, "%0$@"},
        {"%s %d %i %u", {"str", "-5", "7", "9"}, "str -5 7 9"},
        {"%ld/%lu/%lld", {"1", "2", "3"}, "1/2/3"},
        {"%.2f", {"3.14159"}, "3.14"},
        {"%f", {"2"}, "2.000000"},
        {"%.0f%%", {"99.6"}, "100%"},
        {"%x %X %o", {"255", "255", "8"}, "ff FF 10"},
        {"%05d|%-4d|%4d", {"42", "7", "7"}, "00042|7   |   7"},
        {"%d", {"not a number"}, "not a number"},
        {"%d", {"2.9"}, "2"},
        {"%c", {"xyz"}, "x"},
        {"%.3@", {"abcdef"}, "abc"},
        {"%5@|", {"ab"}, "   ab|"},
        {"%*d", {"5", "42"}, "   42"},
        {"%*d", {}, ""},
        {"%.*f", {"1", "2.25"}, "2.2"},
        {"%n%n", {"a"}, "%n%n"},
        {"%q", {"a"}, "%q"},
        {"50%", {"a"}, "50%"},
        {"%l", {"a"}, "%l"},
        {"%@", {"%@ %d %n"}, "%@ %d %n"},
        {"Sitzung mit „%@“ beendet", {"Büro"}, "Sitzung mit „Büro“ beendet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(c.expected, formatString(c.format, c.args));
    }
    // Widths are capped, so a hostile text cannot ask for a huge allocation.
    EXPECT_LE(formatString("%999999999d", {"1"}).size(), 600u);
    EXPECT_LE(formatString("%.999999999f", {"1"}).size(), 600u);
    // The most negative width a text can name is capped too (it cannot be negated).
    EXPECT_EQ(formatString("%*d|", {"-9223372036854775808", "7"}), "7" + std::string(511, ' ') + "|");
}

TEST(StringsTest, TablesLoadFromEveryFileAndMissingKeysShowTheKey) {
    test::TempDir dir;
    test::writeAll(dir / "a.strings",
                   "/* a comment */\n"
                   "\"HELLO\" = \"Hello, %@!\";\n"
                   "// a line comment\n"
                   "\"QUOTED\" = \"say \\\"hi\\\"\\nnext\\tline \\U00e9\";\n"
                   "BARE_KEY = bare;\n");
    test::writeAll(dir / "b.strings", "\xEF\xBB\xBF\"FROM_B\" = \"B text\";\n");
    test::writeAll(dir / "ignored.txt", "\"NOT_LOADED\" = \"x\";");
    loadStringTables(dir.path());
    EXPECT_EQ("Hello, %@!", L("HELLO"));
    EXPECT_EQ("say \"hi\"\nnext\tline \xC3\xA9", L("QUOTED"));
    EXPECT_EQ("bare", L("BARE_KEY"));
    EXPECT_EQ("B text", L("FROM_B"));
    EXPECT_EQ("NOT_LOADED", L("NOT_LOADED"));
    EXPECT_EQ("MISSING_KEY", localizedString("MISSING_KEY"));
    EXPECT_EQ("MISSING_KEY", localizedString("MISSING_KEY", ""));
    EXPECT_EQ("Fallback", localizedString("MISSING_KEY", "Fallback"));
    EXPECT_EQ("Hello, Ann!", formatString(L("HELLO"), {"Ann"}));
}

TEST(StringsTest, SyntaxErrorsAreReportedAndTheRestIsRead) {
    struct Case {
        const char* what;
        const char* text;
        size_t entries;  // read despite the error
    };
    const Case cases[] = {
        {"missing semicolon", "\"A\" = \"1\"\n\"B\" = \"2\";", 0},
        {"missing equals", "\"A\" \"1\";\n\"B\" = \"2\";", 1},
        {"unterminated text", "\"A\" = \"1\";\n\"B\" = \"2;", 1},
        {"unterminated comment", "\"A\" = \"1\";\n/* never closed", 1},
        {"stray character", "\"A\" = \"1\";\n# \"B\" = \"2\";\n\"C\" = \"3\";", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> out;
        std::vector<std::string> errors;
        EXPECT_FALSE(parseStringsText(c.text, out, &errors));
        EXPECT_FALSE(errors.empty());
        EXPECT_EQ(0u, errors.at(0).rfind("line ", 0));
        EXPECT_EQ(c.entries, out.size());
    }
    test::TempDir dir;
    test::writeAll(dir / "bad.strings", "\"GOOD\" = \"ok\";\n\"BAD\" = ;\n");
    test::LogCapture log;
    loadStringTables(dir.path());
    EXPECT_EQ(1u, log.count(LogLevel::Error));
    EXPECT_EQ("ok", L("GOOD"));
    EXPECT_EQ("BAD", L("BAD"));
}

// The application's own tables: every file parses, and no key is given two different
// texts by two files (which one would win would depend on file order).
TEST(StringsTest, ShippedTablesAreWellFormed) {
    const std::string dir = resourceDir() + "/strings/en";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no tables at " << dir;
    std::map<std::string, std::pair<std::string, std::string>> seen;  // key -> (file, text)
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".strings") continue;
        SCOPED_TRACE(e.path().filename().string());
        std::map<std::string, std::string> out;
        std::vector<std::string> errors;
        EXPECT_TRUE(parseStringsText(test::readAll(e.path().string()), out, &errors))
            << (errors.empty() ? "" : errors.front());
        for (auto& [k, v] : out) {
            auto it = seen.find(k);
            if (it != seen.end()) {
                EXPECT_EQ(it->second.second, v) << k << " differs from " << it->second.first;
            }
            seen[k] = {e.path().filename().string(), v};
            // One spelling for the button that acknowledges: "OK".
            std::string lower;
            for (char c : v) lower += char(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "ok" || lower == "okay") {
                EXPECT_EQ(v, "OK") << k;
            }
        }
    }
}

// The text keys a source file names where a key is looked up: the literal arguments of
// L() and localizedString(), and those of the session's alerts (which look their texts up),
// adjacent literals joined as the compiler joins them. Only literals shaped like keys
// (capitals, digits and "&" in words joined by "_") count: any other literal text is shown
// as it is. Comments are skipped; each key comes with its line.
std::vector<std::pair<std::string, int>> keysLookedUp(const std::string& source) {
    static const std::set<std::string> kLookups = {"L", "localizedString", "connectionErrorWithText",
                                                   "connectionErrorWithTitle", "connectionFailedWithText"};
    static const std::regex kKeyShape("[A-Z][A-Z0-9&]*(_[A-Z0-9&]+)+_?");
    // The file without comments, with each literal's text (escapes kept) and line.
    struct Literal {
        size_t at;  // in `code`, where the literal stood
        std::string text;
        int line;
    };
    std::string code;
    std::vector<Literal> literals;
    int line = 1;
    for (size_t i = 0; i < source.size();) {
        const char c = source[i];
        if (c == '\n') ++line;
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (source.compare(i, 2, "/*") == 0) {
            size_t end = source.find("*/", i + 2);
            end = end == std::string::npos ? source.size() : end + 2;
            line += int(std::count(source.begin() + long(i), source.begin() + long(end), '\n'));
            code += ' ';
            i = end;
            continue;
        }
        if (c == '"' || c == '\'') {
            // (A raw literal's text is not a key; its quotes are skipped as another's.)
            size_t j = i + 1;
            std::string text;
            while (j < source.size() && source[j] != c && source[j] != '\n') {
                if (source[j] == '\\' && j + 1 < source.size()) text += source[j++];
                text += source[j++];
            }
            if (c == '"') literals.push_back({code.size(), text, line});
            code += c == '"' ? "\"\"" : "''";
            i = j + 1;
            continue;
        }
        code += c;
        ++i;
    }
    std::vector<std::pair<std::string, int>> keys;
    size_t next = 0;  // the first literal not yet seen
    for (size_t i = 0; i < code.size(); ++i) {
        if (!(std::isalpha(static_cast<unsigned char>(code[i])) || code[i] == '_')) continue;
        size_t end = i;
        while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) ++end;
        const std::string word = code.substr(i, end - i);
        i = end - 1;
        if (!kLookups.count(word)) continue;
        size_t open = end;
        while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open]))) ++open;
        if (open >= code.size() || code[open] != '(') continue;
        size_t close = open + 1;
        for (int depth = 1; close < code.size() && depth > 0; ++close) {
            if (code[close] == '(') ++depth;
            if (code[close] == ')') --depth;
        }
        while (next < literals.size() && literals[next].at < open) ++next;
        // The literals inside the call, joined where only blanks stand between two.
        for (size_t k = next; k < literals.size() && literals[k].at < close;) {
            std::string text = literals[k].text;
            const int at = literals[k].line;
            size_t after = literals[k].at + 2;
            size_t m = k + 1;
            while (m < literals.size() && literals[m].at < close &&
                   code.find_first_not_of(" \t\n\r", after) == literals[m].at) {
                text += literals[m].text;
                after = literals[m].at + 2;
                ++m;
            }
            if (std::regex_match(text, kKeyShape)) keys.emplace_back(text, at);
            k = m;
        }
    }
    return keys;
}

TEST(StringsTest, TheKeyScanFindsKeysWhereTheyAreLookedUp) {
    const std::string source =
        "// L(\"NOT_IN_CODE\")\n"
        "/* L(\"NOR_HERE\") */ auto a = L(\"ONE_KEY\");\n"
        "cc.connectionErrorWithText(x ? \"SECOND_KEY\" : \"A sentence\");\n"
        "f(L(\"JOINED_\"\n  \"ACROSS_LINES\"), \"NOT_LOOKED_UP\");\n"
        "connectionErrorWithTitle(\"CONNECTION_CLOSED\", formatString(L(\"FMT_%@\"), {\"ARG_KEY\"}));\n"
        "std::getenv(\"XDG_CONFIG_HOME\"); char q = '\"'; L(\"AFTER_QUOTE\");\n";
    std::vector<std::string> found;
    for (auto& [k, line] : keysLookedUp(source)) found.push_back(k + ":" + std::to_string(line));
    EXPECT_EQ(found, (std::vector<std::string>{"ONE_KEY:2", "SECOND_KEY:3", "JOINED_ACROSS_LINES:4",
                                               "CONNECTION_CLOSED:6", "ARG_KEY:6", "AFTER_QUOTE:7"}));
}

// Every text key the code looks up is defined in the shipped tables: a missing one shows
// the key itself on screen.
TEST(StringsTest, EveryKeyTheCodeLooksUpIsDefined) {
    const std::string tables = resourceDir() + "/strings/en";
    const std::filesystem::path src = std::filesystem::path(QUENLO_SOURCE_DIR) / "src";
    if (!std::filesystem::is_directory(tables) || !std::filesystem::is_directory(src))
        GTEST_SKIP() << "no tables at " << tables << " or no sources at " << src;
    std::map<std::string, std::string> defined;
    for (auto& e : std::filesystem::directory_iterator(tables))
        if (e.path().extension() == ".strings") parseStringsText(test::readAll(e.path().string()), defined);
    size_t looked = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(src)) {
        const auto ext = e.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        for (auto& [key, line] : keysLookedUp(test::readAll(e.path().string()))) {
            ++looked;
            EXPECT_TRUE(defined.count(key)) << std::filesystem::relative(e.path(), src).string() << ":" << line
                                            << ": the key " << key << " is defined in no strings file";
        }
    }
    // (A scan that finds nothing proves nothing.)
    EXPECT_GT(looked, 200u);
}

}  // namespace
}  // namespace ql
