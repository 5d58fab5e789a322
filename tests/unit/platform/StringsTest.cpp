#include "platform/Strings.h"

#include <gtest/gtest.h>

#include <cctype>

#include <filesystem>
#include <set>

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

}  // namespace
}  // namespace ql
