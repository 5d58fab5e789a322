// The VNC authentication response: the 16-byte challenge encrypted with single DES under
// a key made from the first eight characters of the password.
#pragma once

#include <cstdint>
#include <string>

namespace ql {

// Encrypts the two 8-byte halves of `challenge` in place (DES, ECB). Key byte i is the low
// 8 bits of the password's i-th UTF-16 code unit (0 past its end; later characters are
// ignored), entered into the key schedule with its bit order reversed, as VNC
// authentication requires. `passwordUtf8` is the password as UTF-8 text.
void vncAuthEncrypt(uint8_t challenge[16], const std::string& passwordUtf8);

// The 8 key bytes as described above (exposed for tests).
void vncAuthKey(const std::string& passwordUtf8, uint8_t key[8]);

// UTF-8 to UTF-16 code units; malformed sequences become U+FFFD.
std::u16string rfbUtf8ToUtf16(const std::string& s);

}  // namespace ql
