// The layout manager: ids, names, token sequences, the mapping file with its dead keys, and
// the hardware shortcut commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/TextUtil.h"
#include "screen/LanguageManager.h"

namespace ql {
namespace {

std::string resources() { return std::string(QUENLO_RESOURCE_DIR) + "/keyboard"; }

// Writes a sequence as "key type" pairs, so "Opt 0, e 2, Opt 1" reads as Opt pressed, e tapped,
// Opt released. Expected strings below therefore check the order of the steps as well as the keys.
std::string steps(const KeyTypePairs& s) {
    std::string out;
    for (const auto& p : s) out += (out.empty() ? "" : ", ") + p.key() + " " + std::to_string(p.keyType());
    return out;
}

// A folder with the files a test writes; removed afterwards.
struct Folder {
    Folder() {
        char tmpl[] = "/tmp/quenlo-lm-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        path = ::mkdtemp(tmpl);
    }
    ~Folder() {
        // With an error_code, remove_all reports a failed removal there instead of throwing, which
        // would end the program from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    void write(const std::string& name, const std::string& bytes) const {
        // Streaming a std::string writes its full size, so the zero bytes in UTF-16 text reach the
        // file.
        std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    }
    std::string path;
};

// UTF-16 little-endian with a byte-order mark, rows joined by CRLF.
std::string utf16le(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& r : rows) text += r + "\r\n";
    std::string out = "\xFF\xFE";
    for (char16_t u : utf8ToUtf16(text)) out += char(u & 0xFF), out += char(u >> 8);
    return out;
}

class LanguageManagerTest : public ::testing::Test {
protected:
    // The input language is static and outlives each test's manager, so a language set in one test
    // would otherwise steer layout choices in the next.
    void TearDown() override { LanguageManager::setInputLanguage(""); }
};

TEST_F(LanguageManagerTest, LayoutIdsFollowTheInputLanguageAndTheWindowsTable) {
    LanguageManager lm(resources());
    struct Case {
        const char* language;
        const char* id;
        const char* expected;
    } cases[] = {
        {"de-CH", "", "com.apple.keylayout.SwissGerman"},
        {"ja-JP", "", "com.apple.keylayout.US"},
        {"ar-EG", "", "com.apple.keylayout.Arabic"},
        {"de-CH", "com.apple.keylayout.French", "com.apple.keylayout.French"},
    };
    // The first three cases name no layout, so the language decides; ja-JP expects the US layout.
    // In the last one the explicit French id wins over de-CH.
    for (const auto& c : cases) {
        LanguageManager::setInputLanguage(c.language);
        EXPECT_EQ(lm.getLocaleIDForMappingID(c.id), c.expected) << c.language << " " << c.id;
    }
    EXPECT_EQ(lm.getRDPKeyboardLayoutForMappingID("com.apple.keylayout.Canadian-CSA"), 0x1009);
    EXPECT_EQ(lm.getRDPKeyboardLayoutForMappingID("com.apple.keylayout.British"), 0x409);
    EXPECT_EQ(lm.getRDPKeyboardLayoutForMappingID("com.apple.keylayout.Dvorak"), 0x10409);
    // -1 means the layout has no Windows id; callers must test for it before using the number.
    EXPECT_EQ(lm.getRDPKeyboardLayoutForMappingID("com.apple.keylayout.SwissFrench"), -1);
    // With no layout named, the Windows id comes from the layout that the input language selects,
    // here the German one.
    LanguageManager::setInputLanguage("de-AT");
    EXPECT_EQ(lm.getRDPKeyboardLayoutForMappingID(""), 0x407);
}

TEST_F(LanguageManagerTest, NamesAreSortedAfterAutomaticAndRoundTrip) {
    LanguageManager lm(resources());
    const auto& names = lm.languageNames();
    // An ASSERT, because front() and begin() + 1 below need a filled list.
    ASSERT_GT(names.size(), 30u);
    EXPECT_EQ(names.front(), "Automatic");
    // Sorting is checked from the second name on, since "Automatic" stays first whatever the
    // alphabet says.
    EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
    EXPECT_EQ(lm.languageIDForName("Automatic"), "");
    EXPECT_EQ(lm.languageIDForName("German"), "com.apple.keylayout.German");
    // An unknown name has to give nullopt, because the empty id is already the valid answer for
    // "Automatic". In the other direction an unknown id gives an empty name.
    EXPECT_EQ(lm.languageIDForName("Klingon"), std::nullopt);
    EXPECT_EQ(lm.languageNameForID(""), "Automatic");
    EXPECT_EQ(lm.languageNameForID("com.apple.keylayout.German"), "German");
    EXPECT_EQ(lm.languageNameForID("com.apple.keylayout.Klingon"), "");
    // Every layout the locale table can choose has a table of its own.
    for (const char* lang : {"en-US", "en-GB", "en-CA", "de-DE", "de-CH", "de-AT", "fr-FR", "fr-CH", "fr-CA",
                             "it-IT", "pt-BR", "es-ES", "hu-HU", "he-IL", "ar", "nl-NL", "sv-SE", "nb-NO", "da-DK",
                             "fi-FI", "ru-RU", "pl-PL", "cs-CZ", "tr-TR", "el-GR", "hr-HR", "ro-RO", "sk-SK",
                             "th-TH", "uk-UA", "vi-VN"}) {
        LanguageManager::setInputLanguage(lang);
        // The space character serves as the probe: finding steps for it shows that the chosen
        // layout has a table.
        EXPECT_TRUE(lm.getMacScancodeMappedKeyTypePairArrayForUnmappedKey(" ", "", false)) << lang;
        std::string id = lm.getLocaleIDForMappingID("");
        EXPECT_NE(lm.languageNameForID(id), "") << id;
        // Languages whose layout has no Windows id are left out of the check on the Windows table.
        if (lm.getRDPKeyboardLayoutForMappingID("") != -1) {
            EXPECT_TRUE(lm.getMacScancodeMappedKeyTypePairArrayForUnmappedKey(" ", "", true)) << lang;
        }
    }
}

TEST_F(LanguageManagerTest, KeyTokensWrapTheKeyInTheirModifiers) {
    Folder f;
    // namesDict leads from a display name to a layout id, and languagesDict from that id to a
    // token for each character. In a token, the modifiers come before the key, separated by
    // hyphens.
    f.write("languages.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>namesDict</key><dict><key>Test</key><string>test.layout</string></dict>"
            "<key>languagesDict</key><dict><key>test.layout</key><dict>"
            "<key>a</key><string>opt-e</string><key>b</key><string>e</string>"
            "<key>c</key><string>cmd-opt-shift-ctrl-x</string><key>d</key><string>ctrl-shift-a</string>"
            "<key>e</key><string></string>"
            "</dict></dict></dict></plist>");
    // The Windows tables are keyed by layout id in hexadecimal, not by the Apple id, so a lookup
    // first translates the Apple id.
    f.write("languages-rdp.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>languagesDict</key><dict>"
            "<key>0x00000407</key><dict><key>@</key><string>opt-16</string></dict>"
            "<key>0xFFFFFFFF</key><dict><key>@</key><string>3</string></dict>"
            "</dict></dict></plist>");
    LanguageManager lm(f.path);
    auto get = [&](const char* c, const char* id = "test.layout", bool rdp = false) {
        auto s = lm.getMacScancodeMappedKeyTypePairArrayForUnmappedKey(c, id, rdp);
        return s ? steps(*s) : std::string("none");
    };
    EXPECT_EQ(get("a"), "Opt 0, e 2, Opt 1");
    EXPECT_EQ(get("b"), "e 2");
    // Modifiers are pressed from the last one in the token to the first and released in the
    // opposite order. Thus cmd-opt-shift-ctrl-x starts with Ctrl, and Cmd sits closest to x.
    EXPECT_EQ(get("c"), "Ctrl 0, Shift 0, Opt 0, Cmd 0, x 2, Cmd 1, Opt 1, Shift 1, Ctrl 1");
    // Here Shift goes down before Ctrl, the reverse of the case above, so the order comes from the
    // token and not from a fixed ranking.
    EXPECT_EQ(get("d"), "Shift 0, Ctrl 0, a 2, Ctrl 1, Shift 1");
    // An empty token counts as no entry, just like a character that is absent from the table.
    EXPECT_EQ(get("e"), "none");
    EXPECT_EQ(get("z"), "none");
    // German translates to 0x407, which selects the 0x00000407 table and its opt-16 token.
    EXPECT_EQ(get("@", "com.apple.keylayout.German", true), "Opt 0, 16 2, Opt 1");
    // A layout without a Windows id uses the table written with eight F digits.
    EXPECT_EQ(get("@", "com.apple.keylayout.SwissFrench", true), "3 2");
    EXPECT_EQ(lm.languageNames(), (std::vector<std::string>{"Automatic", "Test"}));
}

TEST_F(LanguageManagerTest, MissingFilesLeaveEmptyTablesAndSingleTaps) {
    LanguageManager lm("/nonexistent");
    EXPECT_EQ(lm.languageNames(), std::vector<std::string>{"Automatic"});
    EXPECT_FALSE(lm.getMacScancodeMappedKeyTypePairArrayForUnmappedKey("a", "", false));
    // With no mapping loaded, the character itself is tapped as one key.
    EXPECT_EQ(steps(lm.getMappedKeyTypePairArrayForUnmappedKey("\u00E9", 3)), "\u00E9 2");
}

// A small mapping file: rows 0-4 the dead keys, then character rows.
//   mapping A: dead acute on the US "=" key; a on "q" (AZERTY-like); A with Shift.
//   mapping B: no dead keys at all; its e types on the US "e" key.
TEST_F(LanguageManagerTest, MappingFileRowsAndDeadKeys) {
    Folder f;
    // A character row links the US key in EN_US to what the same key types in the other columns:
    // the row with q and a makes French "a" a tap on q. SHIFT and OPT add those modifiers. Quoted
    // cells lose their quotes, and a doubled quote inside stands for one.
    f.write("MappingDictionary.txt",
            utf16le({
                "SHIFT\tOPT\tNUM\tEN_US\tFR_FR\tDE_DE",
                "\t\tTWODOTS\t\t\t",
                "\t\tSLASH\t\t=\t",
                "\t\tBACKSLASH\t\tSHIFT_=\t",
                "\t\tCARROT\t\tSHIFT_OPT_\",\"\t",
                "\t\tTILDA\t\t\t",
                "\t\t49\t1\t&\t1",                 // the first character row
                "\t\t113\tq\ta\tq",
                "\t\t101\te\te\te",
                "YES\t\t113\tQ\tA\tQ",
                "YES\t\t101\tE\tE\tE",
                "\t\t44\t\",\"\t;\t\",\"",
                "\tYES\t126\t\t\u00E7\t",   // no row gives the US table "~": skipped
                "\tYES\t101\t\t\u00E9\t\u00E9",
                "\t\t39\t'\t'\t\"\"\"\"\textra\tfields",
            }));
    LanguageManager lm(f.path);
    // Mapping numbers are not column positions: DE_DE is number 3 although it stands two columns
    // after EN_US, which is number 0.
    auto fr = [&](const std::string& c) { return steps(lm.getMappedKeyTypePairArrayForUnmappedKey(c, 1)); };
    auto de = [&](const std::string& c) { return steps(lm.getMappedKeyTypePairArrayForUnmappedKey(c, 3)); };
    EXPECT_EQ(fr("&"), "1 2");  // the first character row counts
    EXPECT_EQ(fr("a"), "q 2");
    EXPECT_EQ(fr("A"), "Shift 0, q 2, Shift 1");
    EXPECT_EQ(fr(";"), ", 2");
    EXPECT_EQ(fr("'"), "' 2");
    EXPECT_EQ(fr("\u00E7"), "\u00E7 2");  // its row has no US key
    // Accented letters through the dead key; the upper-case one with its whole Shift.
    EXPECT_EQ(fr("\u00E9"), "= 2, e 2");
    // The dead key is finished before Shift goes down, so Shift affects only the letter. The
    // lower-case letter also has an Opt row in this mapping, yet the dead key takes precedence.
    EXPECT_EQ(fr("\u00C9"), "= 2, Shift 0, e 2, Shift 1");
    EXPECT_EQ(fr("\u00E8"), "Shift 0, = 2, Shift 1, e 2");
    // The step ", 2" is a tap on the comma key. The base letter "a" then goes through the mapping
    // too and becomes q.
    EXPECT_EQ(fr("\u00E2"), "Shift 0, Opt 0, , 2, Opt 1, Shift 1, q 2");
    // Without a dead key: the letter's own key, else the letter itself.
    EXPECT_EQ(de("\u00E9"), "Opt 0, e 2, Opt 1");
    EXPECT_EQ(de("\u00C9"), "\u00C9 2");
    EXPECT_EQ(de("\u00E8"), "\u00E8 2");
    EXPECT_EQ(de(","), ", 2");
    EXPECT_EQ(de("\""), "' 2");
    // EN_US and unknown mappings type every character as itself.
    EXPECT_EQ(steps(lm.getMappedKeyTypePairArrayForUnmappedKey("a", 0)), "a 2");
    // A number that belongs to no mapping is accepted and behaves like EN_US.
    EXPECT_EQ(steps(lm.getMappedKeyTypePairArrayForUnmappedKey("a", 99)), "a 2");
}

TEST_F(LanguageManagerTest, TabDelimitedReaderKeepsColumnsAndIgnoresExtraFields) {
    Folder f;
    // Big-endian with its byte-order mark.
    std::string be = "\xFE\xFF";
    // High byte first: a zero byte goes before each ASCII character.
    for (char c : std::string("A\tB\r\n1\t2\t3\r\nx\r\n")) be += '\0', be += c;
    f.write("be.txt", be);
    auto rows = LanguageManager::arrayWithContentsOfTabDelimitedFile(f.path + "/be.txt");
    // The header line is returned as row 0, so the data starts at rows[1].
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].at("A"), "1");
    EXPECT_EQ(rows[1].at("B"), "2");
    // The third field has no header above it and is dropped.
    EXPECT_EQ(rows[1].size(), 2u);
    EXPECT_EQ(rows[2].at("A"), "x");
    // A short row leaves the missing column out of the map, so at("B") would throw here; readers
    // must check for the key first.
    EXPECT_EQ(rows[2].count("B"), 0u);
    EXPECT_TRUE(LanguageManager::arrayWithContentsOfTabDelimitedFile(f.path + "/none.txt").empty());
}

TEST_F(LanguageManagerTest, ShortcutCommandsOnlyForTheUSMapping) {
    LanguageManager lm(resources());
    LanguageManager::ShortcutActions actions;
    auto commands = lm.getKeyCommandsWithKeyboardMapping(0, actions);
    // 376 + 30 = 406 commands.
    EXPECT_EQ(commands.size(), 4u * 94 + 5 * 6);
    size_t shiftChars = 0;
    // Counts single characters bound with Shift as the sole modifier; the exact comparison leaves
    // out Shift combined with others. Tab and Escape are excepted, and no other such command may
    // exist.
    for (const auto& c : commands)
        if (c->modifierFlags() == kKeyModifierShift && c->input().size() == 1 && c->input() != "\t" &&
            c->input() != KeyCommand::inputEscape)
            ++shiftChars;
    EXPECT_EQ(shiftChars, 0u);
    EXPECT_TRUE(lm.getKeyCommandsWithKeyboardMapping(1, actions).empty());
}

TEST_F(LanguageManagerTest, Accents) {
    EXPECT_EQ(LanguageManager::diacriticKeyForDecomposedDiacriticCharacter(0x301), "\u00B4");
    // A combining mark without a dead key gives an empty string, not an error.
    EXPECT_EQ(LanguageManager::diacriticKeyForDecomposedDiacriticCharacter(0x304), "");
    EXPECT_EQ(LanguageManager::diacriticTagForDiacriticType(4), "TILDA");
    // Types run from 0 to 4, in the order of the dead key rows of the mapping file; 5 is the first
    // one past the end.
    EXPECT_EQ(LanguageManager::diacriticTagForDiacriticType(5), "");
    LanguageManager lm("/nonexistent");
    EXPECT_TRUE(lm.isDiacriticCharacter("\u00FC"));
    // Only the lower-case form counts here, although upper-case accented letters can still be
    // typed through a dead key, as the mapping test shows.
    EXPECT_FALSE(lm.isDiacriticCharacter("\u00DC"));
    EXPECT_FALSE(lm.isDiacriticCharacter("u"));
}

}  // namespace
}  // namespace ql
