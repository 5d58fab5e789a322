// The order of the lists by name, as a catalogue read at launch gives it. Registered twice:
// under LC_ALL=C.UTF-8, and under LC_ALL=en_US.UTF-8 (a language's collation).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/TextScan.h"
#include "platform/UserDefaults.h"
#include "unit/catalogue/TestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

// Whether the test runs under a language's collation (else under C.UTF-8's).
bool underLanguage() {
    const char* all = std::getenv("LC_ALL");
    return all && std::string(all) == "en_US.UTF-8";
}

class NameOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::sharedLogger().setConsoleEnabled(false);
        QLCrypt::setKeychain(&keychain);
    }
    void TearDown() override { QLCrypt::setKeychain(nullptr); }

    // The manual list of a catalogue whose file holds `names` in this order.
    std::vector<std::string> listed(const std::vector<std::string>& names) {
        Value::Dict list;
        for (size_t i = 0; i < names.size(); ++i) {
            Value::Dict record;
            record.emplace("name", Value(names[i]));
            record.emplace("address", Value("10.0.0." + std::to_string(i + 1)));
            // Keys that keep the file's order ("manualServer10" would come before "...2").
            list.emplace("manualServer" + std::string(1, char('a' + i)), Value(std::move(record)));
        }
        UserDefaults prefs(dir.file("defaults-" + std::to_string(++opened) + ".plist"));
        prefs.setObject("manualServerList", Value(std::move(list)));
        ServerManager manager(prefs, keychain);
        std::vector<std::string> out;
        for (const auto& s : manager.manualServerList()) out.push_back(s->name());
        return out;
    }

    TempDir dir;
    Keychain keychain{dir.file("keychain.plist")};
    int opened = 0;
};

TEST_F(NameOrderTest, ListsFollowTheLocalesOrderWhateverTheFilesOrder) {
    ASSERT_EQ(NameOrder::user().followsLocale(), underLanguage())
        << "LC_ALL=" << (std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "")
        << ": en_US.UTF-8 should be installed, or made by the test's fixture into LOCPATH";
    struct Case {
        const char* what;
        std::vector<std::string> language;   // en_US.UTF-8
        std::vector<std::string> codePoint;  // C.UTF-8, when it differs
    } cases[] = {
        {"accented letters among their letters",
         {"\u00C5lesund", "apple", "\u00E9chelle", "\u00C9clair", "Oslo", "Zebra"}, {}},
        {"case and accents after the letters",
         {"Burg", "Buro", "Bu\u0308ro", "B\u00FCro", "B\u00DCRO-2"}, {}},
        {"scripts", {"alpha", "Zulu", "\u0394\u03AD\u03BB\u03C4\u03B1", "\u0434\u043E\u043C", "\u6771\u4EAC"}, {}},
        {"numbers", {"10 Downing", "2nd floor", "Alpha", "pc10", "pc2"}, {}},
        {"equal but for case", {"mac", "Mac", "MAC"}, {"MAC", "Mac", "mac"}},
        {"the language's own rules", {"Adam", "\u00C6ble", "Afton", "Zebra"}, {"Adam", "Afton", "Zebra", "\u00C6ble"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& want = underLanguage() || c.codePoint.empty() ? c.language : c.codePoint;
        std::vector<std::string> reversed(want.rbegin(), want.rend());
        std::vector<std::string> rotated(want.begin() + 1, want.end());
        rotated.push_back(want.front());
        EXPECT_EQ(listed(reversed), want);
        EXPECT_EQ(listed(rotated), want);
    }
}

// Names that are no text, or hold a NUL, or are very long, still have one place each; a
// long name's key is a few times its length, not the locale's transform of all of it.
TEST(NameOrder, AnyNameHasOnePlaceAndABoundedKey) {
    const std::string names[] = {
        "",
        std::string("a\0b", 3),
        std::string("a\0c", 3),
        "a",
        "\xFF",
        "\xC3\x84\xFF",
        "\xC3\xA4\xFF",
        std::string(200000, 'x'),
        std::string(200000, 'x') + "y",
    };
    for (const auto& a : names)
        for (const auto& b : names) {
            SCOPED_TRACE(testing::PrintToString(a.substr(0, 8)) + " / " + testing::PrintToString(b.substr(0, 8)));
            EXPECT_EQ(nameOrderKey(a) == nameOrderKey(b), a == b);
        }
    std::string longName;
    for (int i = 0; i < 100000; ++i) longName += "\u00C9t\u00E9 ";
    EXPECT_LT(nameOrderKey(longName).size(), 4 * longName.size() + 16 * 1024);
}

}  // namespace
