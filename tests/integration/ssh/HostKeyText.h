// The host-key fingerprints the harness's SSH servers print (unpadded base64 of SHA-256),
// as the bytes a saved computer pins.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "platform/Value.h"

namespace ql::test {

inline Bytes fromBase64(std::string b64) {
    while (b64.size() % 4) b64 += '=';
    Bytes out(b64.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
    out.resize(size_t(n) - pad);
    return out;
}

}  // namespace ql::test
