// The keyboard-layout tables: which keys and modifiers type a character under the remote
// computer's own layout. Read once from three resource files (resources/keyboard/,
// generated from xkb-data by tools/keyboard-layouts):
//
//   languages.plist       "namesDict": display name -> Apple layout id
//                         ("com.apple.keylayout.German"); "languagesDict": Apple layout id
//                         -> character -> key tokens, the key being a Mac virtual key code
//   languages-rdp.plist   "languagesDict": Windows layout id written "0x%08X" -> character ->
//                         key tokens, the key being a PC set-1 scancode
//   MappingDictionary.txt per keyboard mapping of a server record ("FR_FR", "DE_DE", ...),
//                         the US keys that type each character on an Apple server that
//                         takes keysyms, including the dead keys of accented letters
//
// Key tokens are joined by "-": the modifiers "shift", "opt", "cmd", "ctrl" and one key.
// In the RDP table "opt" is the third-level shift of the PC layout (AltGr, the right Alt
// key). Besides characters, a table has "diacritic-X" entries for its dead keys, X being
// the stand-alone accent (` ´ ˆ ˜ ¨).
//
// The keyboard handler asks for the steps of each typed character; the RDP client asks for
// the Windows layout id of the session (getRDPKeyboardLayoutForMappingID) and uses the
// scancode sequences. All operations are const and the tables never change after
// construction, so any thread may read them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "platform/ui/Event.h"
#include "screen/KeyTypePair.h"

namespace ql {

class LanguageManager {
public:
    // The application's instance, loaded from resourceDir()/keyboard on first use, or by
    // prepareSharedLanguageManager: a load that is still running is waited for.
    static LanguageManager& sharedLanguageManager();
    // Starts loading the application's instance on a thread of its own, unless it is loaded
    // or loading already. A session calls it as it starts, so that its first key finds the
    // tables made (reading them takes tens of milliseconds). The thread is joined before
    // the instance goes, at the end of the program.
    static void prepareSharedLanguageManager();
    // Whether the application's instance is loaded: using it waits for nothing.
    static bool sharedLanguageManagerIsReady();
    // An instance loaded from the three files in `folder` (tests). Missing or unreadable
    // files leave their tables empty.
    explicit LanguageManager(const std::string& folder);

    // ---- layout names for the settings screens ----
    // "Automatic" followed by the display names of the Apple layouts, sorted.
    const std::vector<std::string>& languageNames() const { return languageNames_; }
    // "" for "Automatic", else the Apple layout id of the name; nullopt when unknown.
    std::optional<std::string> languageIDForName(const std::string& name) const;
    // "Automatic" for "", else the display name of the id; "" when no name has it.
    std::string languageNameForID(const std::string& layoutId) const;

    // ---- layout ids ----
    // The id itself, or for "" (automatic) the Apple layout of the input language (see
    // setInputLanguage); "com.apple.keylayout.US" when the language has none.
    static std::string getLocaleIDForMappingID(const std::string& layoutId);
    // The Windows keyboard layout id of an Apple layout id (after getLocaleIDForMappingID),
    // -1 when it has none. The RDP client announces 0x409 for -1. Neither needs the
    // character tables, which an RDP connection therefore does not load.
    static int getRDPKeyboardLayoutForMappingID(const std::string& layoutId);

    // ---- steps of a character ----
    // The scancode sequence of a character (UTF-8, one character) or a "diacritic-X" name
    // in a layout: modifier presses, one step whose key is the scancode in decimal (at
    // index (size - 1) / 2), modifier releases. nullopt when the layout does not know it.
    std::optional<KeyTypePairs> getMacScancodeMappedKeyTypePairArrayForUnmappedKey(const std::string& character,
                                                                                   const std::string& layoutId,
                                                                                   bool isRDP) const;
    // The keysym steps of a character in keyboard mapping `mappingType` of a server record
    // (0 "EN_US", 1 "FR_FR", ...): key names with press types. A character the mapping has
    // no steps for (always under "EN_US") is one tap of the character itself.
    KeyTypePairs getMappedKeyTypePairArrayForUnmappedKey(const std::string& character, int mappingType) const;
    // The steps of a mapping by its column name (tests, and the two above).
    const std::map<std::string, KeyTypePairs>* mapping(const std::string& name) const;

    // ---- hardware key commands ----
    // The actions of the session view that the shortcut commands call.
    struct ShortcutActions {
        KeyCommand::Action shortcut, tab, arrow, escape;
    };
    // For the "EN_US" mapping only (else empty): for the modifier sets Shift, Control,
    // Option, Command and Shift+Control, the characters 33 to 126 (all sets but Shift alone,
    // action `shortcut`), Tab (`tab`), the four arrows (`arrow`) and Escape (`escape`).
    std::vector<KeyCommandRef> getKeyCommandsWithKeyboardMapping(int mappingType, const ShortcutActions& actions) const;

    // ---- accents ----
    // True when the text is a lower-case accented letter of the diacritic tables.
    bool isDiacriticCharacter(const std::string& character) const;
    // The stand-alone accent of a combining mark: U+0300 "`", U+0301 "´", U+0302 "ˆ",
    // U+0303 "˜", U+0308 "¨"; "" for anything else.
    static std::string diacriticKeyForDecomposedDiacriticCharacter(char32_t mark);
    // 0 "TWODOTS", 1 "SLASH", 2 "BACKSLASH", 3 "CARROT", 4 "TILDA", else "".
    static std::string diacriticTagForDiacriticType(int type);

    // Reads a tab-delimited UTF-16 file (byte-order mark decides the order; without one,
    // little-endian): the first row names the columns, every further row becomes a
    // dictionary column name -> field. Fields past the column row's count are ignored.
    static std::vector<std::map<std::string, std::string>> arrayWithContentsOfTabDelimitedFile(const std::string& path);

    // The input language the automatic layout follows ("de-CH", "ar"); by default taken
    // from the locale (LC_ALL, LC_CTYPE, LANG). Tests set it.
    static void setInputLanguage(const std::string& language);
    static std::string inputLanguage();

private:
    void loadMappingFile(const std::string& path);

    Value macScancodeDictionary_;
    Value rdpScancodeDictionary_;
    std::vector<std::string> languageNames_;
    std::map<std::string, std::map<std::string, std::string>> diacriticDictionaryDictionary_;
    std::map<std::string, std::map<std::string, KeyTypePairs>> mappingDictionaryDictionary_;
};

}  // namespace ql
