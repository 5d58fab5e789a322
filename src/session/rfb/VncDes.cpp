/*
 * Decodes a UTF-8 password to UTF-16, cuts eight key bytes from the units and encrypts a 16-byte
 * challenge with them. The bytes from vncAuthKey are still in normal bit order; vncAuthEncrypt
 * reverses them just before building the key schedule. Both challenge halves share that schedule
 * but are encrypted independently, and no state is kept between calls.
 */
#include "session/rfb/VncDes.h"

// The low-level DES calls are deprecated in OpenSSL 3 but remain the plain single-block
// primitive VNC authentication needs (and they work without the legacy provider).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

namespace ql {

std::u16string rfbUtf8ToUtf16(const std::string& s) {
    std::u16string out;
    size_t i = 0, n = s.size();
    auto cont = [&](size_t k) { return k < n && (uint8_t(s[k]) & 0xC0) == 0x80; };
    while (i < n) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            // Lead bytes C0 and C1 could only start overlong forms, so they fall through to the
            // replacement branch, as does a sequence cut off by the end of the string.
            len = 1;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(i + 1)) {
            cp = ((c & 0x1Fu) << 6) | (uint8_t(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            cp = ((c & 0x0Fu) << 12) | ((uint8_t(s[i + 1]) & 0x3Fu) << 6) | (uint8_t(s[i + 2]) & 0x3Fu);
            len = 3;
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        } else if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            cp = ((c & 0x07u) << 18) | ((uint8_t(s[i + 1]) & 0x3Fu) << 12) | ((uint8_t(s[i + 2]) & 0x3Fu) << 6) |
                 (uint8_t(s[i + 3]) & 0x3Fu);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        } else {
            // Only one byte is skipped, so decoding picks up again at the next valid lead byte.
            cp = 0xFFFD;
            len = 1;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

static uint8_t reverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= uint8_t(0x80u >> i);
    return r;
}

void vncAuthKey(const std::string& passwordUtf8, uint8_t key[8]) {
    std::u16string units = rfbUtf8ToUtf16(passwordUtf8);
    // U+20AC contributes 0xAC, while a character outside the BMP takes two key bytes, one per
    // surrogate.
    for (size_t i = 0; i < 8; ++i) key[i] = i < units.size() ? uint8_t(units[i] & 0xFF) : 0;
}

void vncAuthEncrypt(uint8_t challenge[16], const std::string& passwordUtf8) {
    uint8_t raw[8];
    vncAuthKey(passwordUtf8, raw);
    DES_cblock key;
    for (int i = 0; i < 8; ++i) key[i] = reverseBits(raw[i]);
    DES_key_schedule ks;
    // DES ignores the lowest bit of each key byte, which after the reversal is the password byte's
    // top bit. The unchecked call is needed because password bytes rarely have the odd parity that
    // the checked one demands.
    DES_set_key_unchecked(&key, &ks);
    for (int half = 0; half < 2; ++half) {
        DES_cblock in, out;
        for (int i = 0; i < 8; ++i) in[i] = challenge[half * 8 + i];
        DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
        for (int i = 0; i < 8; ++i) challenge[half * 8 + i] = out[i];
    }
    OPENSSL_cleanse(raw, sizeof raw);
    OPENSSL_cleanse(&key, sizeof key);
    OPENSSL_cleanse(&ks, sizeof ks);
}

}  // namespace ql
