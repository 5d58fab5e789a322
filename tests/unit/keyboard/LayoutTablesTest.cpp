// The layout tables in resources/keyboard checked against libxkbcommon: every key sequence
// of the German, French, Japanese and US tables is played on an xkb keyboard state of the
// same layout (Shift and the third-level key really pressed), and the character it gives
// must be the one the table names; accented letters without a key of their own must come
// out of the dead key and the letter through the compose table.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <fstream>
#include <map>

#include "platform/ui/TextUtil.h"
#include "screen/LanguageManager.h"

namespace ql {
namespace {

struct Xkb {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ~Xkb() { xkb_context_unref(ctx); }
    xkb_keymap* keymap(const char* layout, const char* variant) {
        xkb_rule_names names{"evdev", "pc105", layout, variant, nullptr};
        return xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
};

// What the key gives with Shift and the level-three key held down for real.
xkb_keysym_t play(xkb_keymap* km, xkb_keycode_t key, bool shift, bool third) {
    xkb_state* st = xkb_state_new(km);
    if (shift) xkb_state_update_key(st, xkb_keymap_key_by_name(km, "LFSH"), XKB_KEY_DOWN);
    if (third) xkb_state_update_key(st, xkb_keymap_key_by_name(km, "LVL3"), XKB_KEY_DOWN);
    xkb_keysym_t sym = xkb_state_key_get_one_sym(st, key);
    xkb_state_unref(st);
    return sym;
}

const std::map<std::string, xkb_keysym_t> kDeadKeys = {
    {"diacritic-`", XKB_KEY_dead_grave},      {"diacritic-\u00B4", XKB_KEY_dead_acute},
    {"diacritic-\u02C6", XKB_KEY_dead_circumflex}, {"diacritic-\u02DC", XKB_KEY_dead_tilde},
    {"diacritic-\u00A8", XKB_KEY_dead_diaeresis},
};

// Mac virtual key code -> xkb key name, from xkb-data's old Macintosh key codes; on the ISO
// keyboards of European Macs the key left of 1 and the key right of the left Shift carry
// each other's code.
std::map<int, std::string> macKeys(bool iso) {
    std::map<int, std::string> names;
    std::ifstream in("/usr/share/X11/xkb/keycodes/macintosh");
    std::string line;
    bool old = false;
    while (std::getline(in, line)) {
        if (line.find("xkb_keycodes") != std::string::npos) old = line.find("\"old\"") != std::string::npos;
        char name[8];
        int code;
        if (old && std::sscanf(line.c_str(), " <%4[A-Z0-9]> = %d;", name, &code) == 2) names.emplace(code - 8, name);
    }
    names[0x5D] = "AE13";
    names[0x5E] = "AB11";
    if (iso)
        for (auto& [code, name] : names) name = name == "TLDE" ? "LSGT" : name == "LSGT" ? "TLDE" : name;
    return names;
}

struct Layout {
    const char* appleId;
    bool iso;
    const char* xkbApple[2];
    int windowsId;
    const char* xkbPc[2];
    // Characters each table must have, with the modifiers they need.
    std::vector<std::pair<std::string, std::string>> appleMust, rdpMust;
};

class LayoutTables : public ::testing::TestWithParam<Layout> {};

// Plays every entry of one table; returns the number checked.
int checkTable(const LanguageManager& lm, const std::string& id, bool rdp, xkb_keymap* km,
               const std::map<int, std::string>* mac) {
    int checked = 0;
    std::string key = id;
    // The table itself, through the manager's own lookups.
    std::ifstream in(std::string(QUENLO_RESOURCE_DIR) + "/keyboard/" + (rdp ? "languages-rdp.plist" : "languages.plist"),
                     std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plist = Value::fromPlist(Bytes(text.begin(), text.end()));
    if (!plist) return 0;
    char buf[16];
    if (rdp) std::snprintf(buf, sizeof buf, "0x%08X", unsigned(lm.getRDPKeyboardLayoutForMappingID(id)));
    const Value& table = (*plist)["languagesDict"][rdp ? std::string(buf) : id];
    for (const auto& [character, tokens] : table.dict()) {
        (void)tokens;
        auto steps = lm.getMacScancodeMappedKeyTypePairArrayForUnmappedKey(character, id, rdp);
        if (!steps || steps->empty()) {
            ADD_FAILURE() << id << " " << character << ": no steps";
            continue;
        }
        const KeyTypePair& mid = (*steps)[(steps->size() - 1) / 2];
        bool shift = false, third = false;
        for (const auto& s : *steps) {
            if (s.key() == "Shift") shift = true;
            if (s.key() == "Opt") third = true;
        }
        int code = std::atoi(mid.key().c_str());
        xkb_keycode_t kc;
        if (rdp) {
            kc = code == 0x73 ? xkb_keymap_key_by_name(km, "AB11") : code == 0x7D ? xkb_keymap_key_by_name(km, "AE13") : xkb_keycode_t(code + 8);
        } else {
            auto n = mac->find(code);
            if (n == mac->end()) {
                ADD_FAILURE() << id << " " << character << ": no key for Mac code " << code;
                continue;
            }
            kc = xkb_keymap_key_by_name(km, n->second.c_str());
        }
        xkb_keysym_t sym = play(km, kc, shift, third);
        if (auto dead = kDeadKeys.find(character); dead != kDeadKeys.end()) {
            EXPECT_EQ(sym, dead->second) << id << " " << character;
        } else {
            EXPECT_EQ(xkb_keysym_to_utf32(sym), utf8ToUtf32(character)[0])
                << id << (rdp ? " (RDP) " : " ") << character << " from " << mid.key() << (shift ? " shift" : "")
                << (third ? " third" : "");
        }
        ++checked;
    }
    return checked;
}

TEST_P(LayoutTables, EveryEntryTypesItsCharacter) {
    const Layout& l = GetParam();
    LanguageManager lm(std::string(QUENLO_RESOURCE_DIR) + "/keyboard");
    Xkb xkb;
    xkb_keymap* apple = xkb.keymap(l.xkbApple[0], l.xkbApple[1]);
    ASSERT_NE(apple, nullptr);
    auto mac = macKeys(l.iso);
    EXPECT_GT(checkTable(lm, l.appleId, false, apple, &mac), 80);
    auto steps = [&](const std::string& c, bool rdp) {
        auto s = lm.getMacScancodeMappedKeyTypePairArrayForUnmappedKey(c, l.appleId, rdp);
        std::string out;
        if (s)
            for (const auto& p : *s)
                if (p.keyType() == kKeyPressDown) out += p.key() + " ";
        return s ? out + "key" : "none";
    };
    for (const auto& [c, mods] : l.appleMust) EXPECT_EQ(steps(c, false), mods) << l.appleId << " " << c;
    if (l.windowsId) {
        xkb_keymap* pc = xkb.keymap(l.xkbPc[0], l.xkbPc[1]);
        ASSERT_NE(pc, nullptr);
        EXPECT_EQ(lm.getRDPKeyboardLayoutForMappingID(l.appleId), l.windowsId);
        EXPECT_GT(checkTable(lm, l.appleId, true, pc, nullptr), 80);
        for (const auto& [c, mods] : l.rdpMust) EXPECT_EQ(steps(c, true), mods) << l.appleId << " RDP " << c;
        xkb_keymap_unref(pc);
    }
    xkb_keymap_unref(apple);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTables,
    ::testing::Values(
        Layout{"com.apple.keylayout.German", true, {"de", "mac"}, 0x407, {"de", ""},
               {{"@", "Opt key"}, {"\u20AC", "Opt key"}, {"A", "Shift key"}, {"\u00FC", "key"},
                {"diacritic-\u00B4", "key"}, {"\u00E9", "none"}},
               {{"@", "Opt key"}, {"\u20AC", "Opt key"}, {"|", "Opt key"}, {"Z", "Shift key"}, {"\u00DF", "key"},
                {"diacritic-\u00B4", "key"}, {"diacritic-`", "Shift key"}, {"\u00E9", "none"}}},
        Layout{"com.apple.keylayout.French", true, {"fr", "mac"}, 0x40C, {"fr", ""},
               {{"\u00E9", "key"}, {"1", "Shift key"}, {"A", "Shift key"}},
               {{"\u00E9", "key"}, {"1", "Shift key"}, {"@", "Opt key"}, {"#", "Opt key"}, {"diacritic-\u02C6", "key"},
                {"\u00EA", "none"}}},
        Layout{"com.apple.keylayout.Japanese", false, {"jp", ""}, 0, {nullptr, nullptr},
               {{"@", "key"}, {"\"", "Shift key"}, {"\\", "key"}, {"_", "Shift key"}}, {}},
        Layout{"com.apple.keylayout.US", false, {"us", "mac"}, 0x409, {"us", ""},
               {{"@", "Shift key"}, {"\u00E5", "Opt key"}, {"diacritic-\u00B4", "Opt key"}},
               {{"@", "Shift key"}, {"a", "key"}, {"\u00E9", "none"}}}));

// An accented letter that the layout types with a dead key: the dead key and the letter
// compose to it (the keyboard handler sends them one after the other).
TEST(LayoutTablesCompose, DeadKeyAndLetterGiveTheAccentedLetter) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_compose_table* table = xkb_compose_table_new_from_locale(ctx, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (!table) {
        xkb_context_unref(ctx);
        GTEST_SKIP() << "no compose table for en_US.UTF-8";
    }
    LanguageManager lm(std::string(QUENLO_RESOURCE_DIR) + "/keyboard");
    struct Case {
        const char* id;
        const char* letter;
    } cases[] = {{"com.apple.keylayout.German", "\u00E9"}, {"com.apple.keylayout.German", "\u00E8"},
                 {"com.apple.keylayout.German", "\u00FB"}, {"com.apple.keylayout.French", "\u00EA"},
                 {"com.apple.keylayout.US", "\u00F1"},    {"com.apple.keylayout.US", "\u00E9"}};
    for (const auto& c : cases) {
        auto [base, mark] = decomposeAccentedLetter(utf8ToUtf32(c.letter)[0]);
        std::string dead = "diacritic-" + LanguageManager::diacriticKeyForDecomposedDiacriticCharacter(mark);
        ASSERT_TRUE(lm.getMacScancodeMappedKeyTypePairArrayForUnmappedKey(dead, c.id, false)) << c.id << " " << dead;
        auto it = kDeadKeys.find(dead);
        ASSERT_NE(it, kDeadKeys.end());
        xkb_compose_state* st = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
        xkb_compose_state_feed(st, it->second);
        xkb_compose_state_feed(st, xkb_utf32_to_keysym(base));
        char out[16] = {};
        ASSERT_EQ(xkb_compose_state_get_status(st), XKB_COMPOSE_COMPOSED) << c.letter;
        xkb_compose_state_get_utf8(st, out, sizeof out);
        EXPECT_STREQ(out, c.letter);
        xkb_compose_state_unref(st);
    }
    xkb_compose_table_unref(table);
    xkb_context_unref(ctx);
}

// The keysym steps of the German mapping, played the way an Apple server that takes keysyms
// plays them: each key name is the US key of that name, on the German Mac layout.
TEST(LayoutTablesMapping, GermanMappingTypesItsCharacters) {
    LanguageManager lm(std::string(QUENLO_RESOURCE_DIR) + "/keyboard");
    const auto* de = lm.mapping("DE_DE");
    ASSERT_NE(de, nullptr);
    Xkb xkb;
    xkb_keymap* us = xkb.keymap("us", "");
    xkb_keymap* km = xkb.keymap("de", "mac");
    ASSERT_TRUE(us && km);
    // US key name -> key (ISO: the grave-accent key is the one right of the left Shift).
    std::map<std::string, xkb_keycode_t> keyOf;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(us); kc <= xkb_keymap_max_keycode(us); ++kc) {
        const xkb_keysym_t* syms;
        if (xkb_keymap_key_get_syms_by_level(us, kc, 0, 0, &syms) != 1) continue;
        uint32_t c = xkb_keysym_to_utf32(syms[0]);
        if (c >= 0x20 && c < 0x7F) keyOf.emplace(std::string(1, char(c)), kc);
    }
    keyOf["`"] = xkb_keymap_key_by_name(km, "LSGT");
    int checked = 0;
    for (const auto& [character, steps] : *de) {
        bool shift = false, third = false;
        std::vector<std::string> keys;
        for (const auto& s : steps) {
            if (s.key() == "Shift") shift = s.keyType() == kKeyPressDown ? true : shift;
            else if (s.key() == "Opt") third = s.keyType() == kKeyPressDown ? true : third;
            else keys.push_back(s.key());
        }
        if (keys.size() != 1) continue;  // dead key sequences: the compose test covers them
        ASSERT_TRUE(keyOf.count(keys[0])) << character << " " << keys[0];
        xkb_keysym_t sym = play(km, keyOf[keys[0]], shift, third);
        EXPECT_EQ(xkb_keysym_to_utf32(sym), utf8ToUtf32(character)[0]) << character << " from " << keys[0];
        ++checked;
    }
    EXPECT_GT(checked, 80);
    // Letters that need Shift, the third level or a dead key, as a user types them.
    auto s = [&](const std::string& c) {
        std::string out;
        for (const auto& p : lm.getMappedKeyTypePairArrayForUnmappedKey(c, 3)) out += p.key() + std::to_string(p.keyType()) + " ";
        return out;
    };
    EXPECT_EQ(s("z"), "y2 ");
    EXPECT_EQ(s("Z"), "Shift0 y2 Shift1 ");
    EXPECT_EQ(s("@"), "Opt0 l2 Opt1 ");
    EXPECT_EQ(s("\u00E9"), "=2 e2 ");
    EXPECT_EQ(s("\u00C9"), "=2 Shift0 e2 Shift1 ");
    xkb_keymap_unref(us);
    xkb_keymap_unref(km);
}

}  // namespace
}  // namespace ql
