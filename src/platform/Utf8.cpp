/*
 * Converts between code points and UTF-8 bytes, and checks or repairs text for XML. The scanning
 * functions step through the bytes with the index-based decoder, which moves the index forward on
 * every call, so their loops end even on damaged input. The repairing functions return an
 * unchanged copy when their check passes, and otherwise rebuild the text code point by code point.
 * No state is kept between calls.
 */
#include "platform/Utf8.h"

namespace ql {

void appendUtf8(std::string& out, char32_t cp) {
    // Replaced before the length is chosen, so the last branch never needs more than four bytes.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The caller must pass i < s.size(), since the first byte is read unchecked.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    // A cut sequence consumes only its first byte, so E2 82 at the end of the text gives two
    // U+FFFD.
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload: five, four or three bits for n = 1, 2, 3. For E2 82
    // AC it leaves 2, then the loop makes 0x82 and 0x20AC.
    char32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
        unsigned char d = b(i + k);
        if ((d & 0xC0) != 0x80) {
            // Only the lead byte is skipped, because the byte that broke the sequence may start a
            // valid character.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs n + 1 bytes; anything lower is an overlong form, as C0 80
    // is for U+0000.
    static const char32_t minFor[4] = {0, 0x80, 0x800, 0x10000};
    i += n + 1;
    if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        // U+FFFD itself is well formed: only a replacement made by the decoder counts.
        if (decodeUtf8(s, i) == 0xFFFD && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

std::string validUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) appendUtf8(out, decodeUtf8(s, i));
    return out;
}

bool isXmlChar(char32_t cp) {
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return cp != 0xFFFE && cp != 0xFFFF;
}

bool isXmlText(std::string_view s) {
    // Needed first: a bad byte decodes to U+FFFD, which isXmlChar accepts.
    if (!isValidUtf8(s)) return false;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x80) {
            ++i;
            continue;
        }
        if (!isXmlChar(decodeUtf8(s, i))) return false;
    }
    return true;
}

bool hasControlCharacter(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // A lone byte 0x85 decodes to U+FFFD and is not counted, while C2 85 gives U+0085 and is.
        const char32_t cp = decodeUtf8(s, i);
        if (cp >= 0x80 && cp <= 0x9F) return true;
    }
    return false;
}

std::string xmlText(std::string_view s) {
    if (isXmlText(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = decodeUtf8(s, i);
        // Refused code points are dropped, but ill-formed bytes stay visible as U+FFFD.
        if (isXmlChar(cp)) appendUtf8(out, cp);
    }
    return out;
}

}  // namespace ql

namespace ql {

std::u32string decodeUtf8(const std::string& text) {
    std::u32string out;
    size_t i = 0, n = text.size();
    auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        // Stays 1 unless a whole sequence is accepted, so the surrogate ED A0 80 yields three
        // U+FFFD here but one from the index-based decoder.
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            cp = char32_t(b & 0x1F) << 6 | (text[i + 1] & 0x3F);
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            char32_t v = char32_t(b & 0x0F) << 12 | char32_t(text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
            if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) cp = v, len = 3;
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            char32_t v = char32_t(b & 0x07) << 18 | char32_t(text[i + 1] & 0x3F) << 12 |
                         char32_t(text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
            if (v >= 0x10000 && v <= 0x10FFFF) cp = v, len = 4;
        }
        out += cp;
        i += len;
    }
    return out;
}

}  // namespace ql
