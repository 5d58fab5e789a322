// Writes the keyboard-layout resources of the application from Debian's xkb-data, through
// libxkbcommon:
//
//   languages.plist      Apple layouts: "namesDict" (display name -> layout id) and
//                        "languagesDict" (layout id -> character -> key tokens, the key
//                        being a Mac virtual key code)
//   languages-rdp.plist  Windows layouts: "languagesDict" ("0x%08X" layout id -> character
//                        -> key tokens, the key being a PC set-1 scancode)
//   MappingDictionary.txt  per keyboard mapping of a server record, the character each US
//                        key position types, and the keys that start the five accents
//                        (UTF-16 with a byte-order mark, tab-separated, CRLF rows)
//
// Key tokens are joined by "-": "shift", "opt" (the third shift level: Option on a Mac,
// AltGr on a PC) and the key. A character that several keys type takes the one with the
// fewest modifiers, then the first in the order of the rows of the keyboard.
//
//   quenlo-keyboard-layouts OUTDIR [XKB_ROOT]
//
// The output is fully determined by xkb-data, so the files are kept in resources/keyboard
// and a test checks that they are what this program writes today.
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Utf8.h"
#include "platform/Value.h"

namespace {

using ql::Value;

// The keys of the alphanumeric block in the order of the keyboard's rows.
const char* const kKeys[] = {"TLDE", "AE01", "AE02", "AE03", "AE04", "AE05", "AE06", "AE07", "AE08", "AE09", "AE10",
                             "AE11", "AE12", "AE13", "AD01", "AD02", "AD03", "AD04", "AD05", "AD06", "AD07", "AD08",
                             "AD09", "AD10", "AD11", "AD12", "AC01", "AC02", "AC03", "AC04", "AC05", "AC06", "AC07",
                             "AC08", "AC09", "AC10", "AC11", "BKSL", "LSGT", "AB01", "AB02", "AB03", "AB04", "AB05",
                             "AB06", "AB07", "AB08", "AB09", "AB10", "AB11", "SPCE"};

// Shift and the third level, in the order in which a character prefers them.
struct Level {
    bool shift, third;
};
const Level kLevels[] = {{false, false}, {true, false}, {false, true}, {true, true}};

// Dead keys and the stand-alone accent the key handler names them by.
struct Accent {
    xkb_keysym_t dead;
    const char* spacing;  // "diacritic-" + this names the dead key in the layout tables
    const char* tag;      // the row of the mapping file
};
const Accent kAccents[] = {
    {XKB_KEY_dead_diaeresis, "\u00A8", "TWODOTS"}, {XKB_KEY_dead_acute, "\u00B4", "SLASH"},
    {XKB_KEY_dead_grave, "`", "BACKSLASH"},        {XKB_KEY_dead_circumflex, "\u02C6", "CARROT"},
    {XKB_KEY_dead_tilde, "\u02DC", "TILDA"},
};

struct Xkb {
    const char* layout;
    const char* variant;
};

// An Apple layout: its id, the name shown in the settings, the xkb layout that stands for
// it, and whether the Mac keyboard is an ISO one (the key left of 1 and the key right of
// the left Shift then carry the other's Mac key code).
struct AppleLayout {
    const char* id;
    const char* name;
    Xkb xkb;
    bool iso;
};
const AppleLayout kAppleLayouts[] = {
    {"com.apple.keylayout.US", "U.S.", {"us", "mac"}, false},
    {"com.apple.keylayout.British", "British", {"gb", "mac"}, true},
    {"com.apple.keylayout.Canadian", "Canadian English", {"ca", "eng"}, false},
    {"com.apple.keylayout.German", "German", {"de", "mac"}, true},
    {"com.apple.keylayout.SwissGerman", "Swiss German", {"ch", "de_mac"}, true},
    {"com.apple.keylayout.Austrian", "Austrian", {"at", "mac"}, true},
    {"com.apple.keylayout.French", "French", {"fr", "mac"}, true},
    {"com.apple.keylayout.SwissFrench", "Swiss French", {"ch", "fr_mac"}, true},
    {"com.apple.keylayout.Canadian-CSA", "Canadian French - CSA", {"ca", "multix"}, true},
    {"com.apple.keylayout.Italian-Pro", "Italian - Pro", {"it", "mac"}, true},
    {"com.apple.keylayout.Portuguese", "Portuguese", {"pt", "mac"}, true},
    {"com.apple.keylayout.Spanish", "Spanish", {"es", "mac"}, true},
    {"com.apple.keylayout.Hungarian", "Hungarian", {"hu", ""}, true},
    {"com.apple.keylayout.Irish", "Irish", {"ie", ""}, true},
    {"com.apple.keylayout.Hebrew", "Hebrew", {"il", ""}, true},
    {"com.apple.keylayout.Urdu", "Urdu", {"pk", ""}, true},
    {"com.apple.keylayout.Arabic", "Arabic", {"ara", "mac"}, true},
    {"com.apple.keylayout.Dvorak", "Dvorak", {"us", "dvorak-mac"}, false},
    {"com.apple.keylayout.Dutch", "Dutch", {"nl", "mac"}, true},
    {"com.apple.keylayout.Swedish", "Swedish", {"se", "mac"}, true},
    {"com.apple.keylayout.Norwegian", "Norwegian", {"no", "mac"}, true},
    {"com.apple.keylayout.Danish", "Danish", {"dk", "mac"}, true},
    {"com.apple.keylayout.Finnish", "Finnish", {"fi", "mac"}, true},
    {"com.apple.keylayout.Russian", "Russian", {"ru", "mac"}, true},
    {"com.apple.keylayout.Polish", "Polish", {"pl", ""}, true},
    {"com.apple.keylayout.Czech", "Czech", {"cz", ""}, true},
    {"com.apple.keylayout.Turkish", "Turkish", {"tr", ""}, true},
    {"com.apple.keylayout.Greek", "Greek", {"gr", ""}, true},
    {"com.apple.keylayout.Croatian", "Croatian", {"hr", ""}, true},
    {"com.apple.keylayout.Romanian", "Romanian", {"ro", ""}, true},
    {"com.apple.keylayout.Slovak", "Slovak", {"sk", ""}, true},
    {"com.apple.keylayout.Thai", "Thai", {"th", ""}, true},
    {"com.apple.keylayout.Ukrainian", "Ukrainian", {"ua", "macOS"}, true},
    {"com.apple.keylayout.Bulgarian", "Bulgarian", {"bg", ""}, true},
    {"com.apple.keylayout.Latvian", "Latvian", {"lv", ""}, true},
    {"com.apple.keylayout.Slovenian", "Slovenian", {"si", ""}, true},
    {"com.apple.keylayout.Vietnamese", "Vietnamese", {"vn", ""}, true},
    {"com.apple.keylayout.Japanese", "Japanese", {"jp", ""}, false},
};

// The Windows layouts that an Apple layout id can select for an RDP session.
struct WindowsLayout {
    unsigned id;
    Xkb xkb;
};
const WindowsLayout kWindowsLayouts[] = {
    {0x409, {"us", ""}},     {0x407, {"de", ""}},       {0x40C, {"fr", ""}},  {0x410, {"it", ""}},
    {0x1009, {"ca", ""}},    {0x416, {"br", ""}},       {0x40A, {"es", ""}},  {0x40E, {"hu", ""}},
    {0x1809, {"ie", ""}},    {0x40D, {"il", ""}},       {0x420, {"pk", ""}},  {0x401, {"ara", ""}},
    {0x10409, {"us", "dvorak"}}, {0x413, {"nl", ""}},   {0x41D, {"se", ""}},  {0x414, {"no", ""}},
    {0x406, {"dk", ""}},     {0x40B, {"fi", ""}},       {0x419, {"ru", ""}},  {0x415, {"pl", ""}},
    {0x405, {"cz", ""}},     {0x41F, {"tr", ""}},       {0x408, {"gr", ""}},  {0x41A, {"hr", ""}},
    {0x418, {"ro", ""}},     {0x41B, {"sk", ""}},       {0x41E, {"th", ""}},  {0x422, {"ua", ""}},
    {0x402, {"bg", ""}},     {0x426, {"lv", ""}},       {0x424, {"si", ""}},  {0x42A, {"vn", ""}},
};

// The keyboard mappings of a server record (the columns of the mapping file) and the Mac
// layout each stands for; all but Dvorak are on ISO keyboards, where the key that the US
// grave accent names is the one right of the left Shift.
struct Mapping {
    const char* column;
    Xkb xkb;
    bool iso = true;
};
const Mapping kMappings[] = {
    {"FR_FR", {"fr", "mac"}},      {"FR_SW", {"ch", "fr_mac"}},   {"DE_DE", {"de", "mac"}},
    {"DE_SW", {"ch", "de_mac"}},   {"IT_IT", {"it", "mac"}},      {"SV_SV", {"se", "mac"}},
    {"SV_PRO", {"se", ""}},        {"RU_RU", {"ru", "mac"}},      {"DA_DA", {"dk", "mac"}},
    {"GR_GR", {"gr", ""}},         {"GR_PT", {"gr", "polytonic"}}, {"SP_SP", {"es", "mac"}},
    {"SP_ISO", {"es", ""}},        {"FR_CA", {"ca", ""}},         {"DV_DV", {"us", "dvorak-mac"}, false},
    {"TH_TH", {"th", ""}},         {"TH_PA", {"th", "pat"}},      {"PO_PO", {"pl", "qwertz"}},
    {"PO_PRO", {"pl", ""}},        {"FI_FI", {"fi", "mac"}},      {"HI_HI", {"hu", ""}},
};

struct KeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
using Keymap = std::unique_ptr<xkb_keymap, KeymapDeleter>;

// What one key types at one level.
struct KeyLevel {
    std::string key;  // the xkb key name
    Level level;
    xkb_keysym_t sym;
};

class Generator {
public:
    explicit Generator(const std::string& root) {
        ctx_ = xkb_context_new(root.empty() ? XKB_CONTEXT_NO_FLAGS : XKB_CONTEXT_NO_DEFAULT_INCLUDES);
        if (ctx_ && !root.empty()) xkb_context_include_path_append(ctx_, root.c_str());
        root_ = root.empty() ? "/usr/share/X11/xkb" : root;
    }
    ~Generator() {
        if (ctx_) xkb_context_unref(ctx_);
    }
    bool ok() const { return ctx_ != nullptr; }
    const std::string& root() const { return root_; }

    Keymap keymap(const Xkb& x) {
        xkb_rule_names names{"evdev", "pc105", x.layout, x.variant, nullptr};
        Keymap k(xkb_keymap_new_from_names(ctx_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!k) std::fprintf(stderr, "quenlo-keyboard-layouts: no xkb layout %s(%s)\n", x.layout, x.variant);
        return k;
    }

    // Every key of the block at every level, in preference order (level first).
    std::vector<KeyLevel> keyLevels(xkb_keymap* km) {
        std::vector<KeyLevel> out;
        xkb_mod_index_t shift = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
        xkb_mod_index_t third = xkb_keymap_mod_get_index(km, "Mod5");
        for (const Level& lv : kLevels) {
            for (const char* name : kKeys) {
                xkb_keycode_t kc = xkb_keymap_key_by_name(km, name);
                if (kc == XKB_KEYCODE_INVALID) continue;
                xkb_mod_mask_t want = (lv.shift ? 1u << shift : 0) | (lv.third ? 1u << third : 0);
                xkb_keysym_t sym = symAt(km, kc, want, shift, third);
                if (sym != XKB_KEY_NoSymbol) out.push_back({name, lv, sym});
            }
        }
        return out;
    }

    // Mac virtual key codes by key name: the macintosh(old) key codes of xkb-data less 8.
    std::map<std::string, int> macKeyCodes() {
        std::map<std::string, int> codes;
        std::ifstream in(root_ + "/keycodes/macintosh");
        std::string line;
        bool old = false;
        while (std::getline(in, line)) {
            if (line.find("xkb_keycodes") != std::string::npos) old = line.find("\"old\"") != std::string::npos;
            char name[8];
            int code;
            if (old && std::sscanf(line.c_str(), " <%4[A-Z0-9]> = %d;", name, &code) == 2) codes[name] = code - 8;
        }
        // The two keys of Japanese (JIS) keyboards that the old table lacks.
        codes.emplace("AE13", 0x5D);
        codes.emplace("AB11", 0x5E);
        return codes;
    }

private:
    // The keysym of a key under exactly the modifier mask `want` (Shift and Mod5 only).
    static xkb_keysym_t symAt(xkb_keymap* km, xkb_keycode_t kc, xkb_mod_mask_t want, xkb_mod_index_t shift,
                              xkb_mod_index_t third) {
        xkb_level_index_t n = xkb_keymap_num_levels_for_key(km, kc, 0);
        xkb_mod_mask_t allowed = (1u << shift) | (1u << third);
        for (xkb_level_index_t l = 0; l < n; ++l) {
            xkb_mod_mask_t masks[32];
            size_t m = xkb_keymap_key_get_mods_for_level(km, kc, 0, l, masks, 32);
            for (size_t i = 0; i < m; ++i) {
                if (masks[i] != want || (masks[i] & ~allowed) != 0) continue;
                const xkb_keysym_t* syms = nullptr;
                if (xkb_keymap_key_get_syms_by_level(km, kc, 0, l, &syms) == 1) return syms[0];
            }
        }
        return XKB_KEY_NoSymbol;
    }

    xkb_context* ctx_ = nullptr;
    std::string root_;
};

std::string utf8(char32_t c) {
    std::string s;
    ql::appendUtf8(s, c);
    return s;
}

// The printable character of a keysym, or 0.
char32_t characterOf(xkb_keysym_t sym) {
    uint32_t c = xkb_keysym_to_utf32(sym);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return 0;
    return c;
}

std::string tokens(const Level& lv, int key) {
    std::string t;
    if (lv.shift) t += "shift-";
    if (lv.third) t += "opt-";
    return t + std::to_string(key);
}

// Keys that only some keyboards of a layout have: the extra key beside the left Shift of
// European (105-key) keyboards and the two of Japanese ones.
bool isExtraKey(const std::string& name) { return name == "LSGT" || name == "AE13" || name == "AB11"; }

// character (or "diacritic-" + accent) -> key tokens, for one layout. With `mainBlockFirst`
// a character that a key of the main block types by itself or with Shift takes that key
// before any extra key: a server whose keyboard lacks the extra key (a US one: "<" is
// Shift and the comma key) would type something else with it. (Third-level characters
// keep their order: xkb gives many layouts AltGr characters that Windows's do not have.)
Value characterTable(Generator& g, const Xkb& x, const std::map<std::string, int>& keyCodes, bool mainBlockFirst = false) {
    Value::Dict table;
    Keymap km = g.keymap(x);
    if (!km) return table;
    std::vector<KeyLevel> levels = g.keyLevels(km.get());
    for (int pass = mainBlockFirst ? 0 : 1; pass < 2; ++pass) {
        for (const KeyLevel& kl : levels) {
            if (pass == 0 && (isExtraKey(kl.key) || kl.level.third)) continue;
            auto code = keyCodes.find(kl.key);
            if (code == keyCodes.end()) continue;
            std::string name;
            if (char32_t c = characterOf(kl.sym)) name = utf8(c);
            for (const Accent& a : kAccents)
                if (kl.sym == a.dead) name = std::string("diacritic-") + a.spacing;
            if (!name.empty()) table.emplace(name, tokens(kl.level, code->second));
        }
    }
    return table;
}

// PC set-1 scancodes by key name: evdev key codes are Linux key codes plus 8, and Linux
// numbers the keys of the block by their set-1 scancodes, except the two Japanese keys.
std::map<std::string, int> pcScancodes(Generator& g) {
    std::map<std::string, int> codes;
    Keymap km = g.keymap({"us", ""});
    if (!km) return codes;
    for (const char* name : kKeys)
        if (xkb_keycode_t kc = xkb_keymap_key_by_name(km.get(), name); kc != XKB_KEYCODE_INVALID) codes[name] = int(kc) - 8;
    codes["AE13"] = 0x7D;  // Yen
    codes["AB11"] = 0x73;  // Ro
    return codes;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// The mapping file's field form of a character.
std::string field(const std::string& s) {
    if (s == ",") return "\",\"";
    if (s == "\"") return "\"\"\"\"";
    return s;
}

std::string mappingFile(Generator& g) {
    Keymap usKeymap = g.keymap({"us", ""});
    Keymap usMac = g.keymap({"us", "mac"});
    if (!usKeymap || !usMac) return "";
    // The US character of each key at each level; the base character names the key.
    std::map<std::string, std::map<int, char32_t>> us;
    auto levelIndex = [](const Level& lv) { return (lv.shift ? 1 : 0) + (lv.third ? 2 : 0); };
    for (const KeyLevel& kl : g.keyLevels(usKeymap.get()))
        if (char32_t c = characterOf(kl.sym)) us[kl.key][levelIndex(kl.level)] = c;
    for (const KeyLevel& kl : g.keyLevels(usMac.get()))
        if (kl.level.third)
            if (char32_t c = characterOf(kl.sym)) us[kl.key].emplace(levelIndex(kl.level), c);
    // A US keyboard has no key right of the left Shift: no keysym names it.
    us.erase("LSGT");

    std::vector<std::map<std::string, std::map<int, xkb_keysym_t>>> cols;
    for (const Mapping& m : kMappings) {
        std::map<std::string, std::map<int, xkb_keysym_t>> col;
        if (Keymap km = g.keymap(m.xkb))
            for (const KeyLevel& kl : g.keyLevels(km.get())) col[kl.key][levelIndex(kl.level)] = kl.sym;
        if (m.iso) col["TLDE"] = col["LSGT"];
        col.erase("LSGT");
        cols.push_back(std::move(col));
    }

    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"SHIFT", "OPT", "NUM", "EN_US"};
    for (const Mapping& m : kMappings) head.push_back(m.column);
    rows.push_back(head);
    // The keys that start each accent, with the modifiers they need.
    for (const Accent& a : kAccents) {
        std::vector<std::string> row = {"", "", a.tag, ""};
        for (const auto& col : cols) {
            std::string where;
            for (const Level& lv : kLevels) {
                for (const char* key : kKeys) {
                    auto k = col.find(key);
                    auto base = us.find(key);
                    if (k == col.end() || base == us.end() || !base->second.count(0)) continue;
                    auto s = k->second.find(levelIndex(lv));
                    if (s == k->second.end() || s->second != a.dead) continue;
                    where = std::string(lv.shift ? "SHIFT_" : "") + (lv.third ? "OPT_" : "") + utf8(base->second.at(0));
                    break;
                }
                if (!where.empty()) break;
            }
            row.push_back(field(where));
        }
        rows.push_back(row);
    }
    // One row per US key and level: what the same key types in each mapping.
    for (const Level& lv : kLevels) {
        for (const char* key : kKeys) {
            auto base = us.find(key);
            if (base == us.end() || !base->second.count(0) || base->second.at(0) > 0x7E) continue;
            auto usc = base->second.find(levelIndex(lv));
            std::vector<std::string> row = {lv.shift ? "YES" : "", lv.third ? "YES" : "",
                                            std::to_string(int(base->second.at(0))),
                                            usc == base->second.end() ? "" : field(utf8(usc->second))};
            bool any = false;
            for (const auto& col : cols) {
                std::string c;
                auto k = col.find(key);
                if (k != col.end()) {
                    auto s = k->second.find(levelIndex(lv));
                    // Characters outside the basic plane have no one-unit field.
                    if (s != k->second.end())
                        if (char32_t ch = characterOf(s->second); ch && ch < 0x10000) c = utf8(ch);
                }
                any = any || !c.empty();
                row.push_back(field(c));
            }
            if (any) rows.push_back(row);
        }
    }
    std::string text;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) text += (i ? "\t" : "") + row[i];
        text += "\r\n";
    }
    // UTF-16, little-endian, with a byte-order mark.
    std::string out = "\xFF\xFE";
    std::vector<char32_t> cps;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
        char32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += size_t(n) + 1;
        auto unit = [&](unsigned u) {
            out += char(u & 0xFF);
            out += char(u >> 8);
        };
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(unsigned(cp));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTDIR [XKB_ROOT]\n", argv[0]);
        return 2;
    }
    std::string outDir = argv[1];
    Generator g(argc > 2 ? argv[2] : "");
    if (!g.ok()) {
        std::fprintf(stderr, "quenlo-keyboard-layouts: libxkbcommon could not start\n");
        return 1;
    }

    std::map<std::string, int> mac = g.macKeyCodes();
    if (mac.size() < 40) {
        std::fprintf(stderr, "quenlo-keyboard-layouts: no Mac key codes in %s/keycodes/macintosh\n", g.root().c_str());
        return 1;
    }
    Value::Dict names, apple;
    for (const AppleLayout& l : kAppleLayouts) {
        std::map<std::string, int> codes = mac;
        if (l.iso) std::swap(codes["TLDE"], codes["LSGT"]);
        Value t = characterTable(g, l.xkb, codes);
        if (t.dict().empty()) return 1;
        names.emplace(l.name, l.id);
        apple.emplace(l.id, std::move(t));
    }
    Value languages;
    languages.set("namesDict", Value(std::move(names)));
    languages.set("languagesDict", Value(std::move(apple)));

    Value::Dict windows;
    std::map<std::string, int> pc = pcScancodes(g);
    if (pc.size() != sizeof kKeys / sizeof kKeys[0]) return 1;
    for (const WindowsLayout& l : kWindowsLayouts) {
        Value t = characterTable(g, l.xkb, pc, true);
        if (t.dict().empty()) return 1;
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", l.id);
        windows.emplace(id, std::move(t));
    }
    Value rdp;
    rdp.set("languagesDict", Value(std::move(windows)));

    std::string mapping = mappingFile(g);
    if (mapping.empty()) return 1;
    if (!writeFile(outDir + "/languages.plist", languages.toXmlPlist()) ||
        !writeFile(outDir + "/languages-rdp.plist", rdp.toXmlPlist()) ||
        !writeFile(outDir + "/MappingDictionary.txt", mapping)) {
        std::fprintf(stderr, "quenlo-keyboard-layouts: cannot write to %s\n", outDir.c_str());
        return 1;
    }
    return 0;
}
