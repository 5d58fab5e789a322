// libFuzzer target over the property-list reader that loads the defaults and keychain
// files (XML and binary), and over the server records read from a loaded catalogue.
// Whatever the bytes, reading never crashes or asserts; what is read writes out again in
// both forms, and the binary form reads back to the same value.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/QLCrypt.h"
#include "catalogue/ServerInfo.h"
#include "platform/Keychain.h"
#include "platform/SysLog.h"
#include "platform/Value.h"

namespace {

using namespace ql;

// NaN is the one value that differs from itself.
bool hasNaN(const Value& v) {
    if (v.isReal()) return v.asDouble() != v.asDouble();
    for (const auto& e : v.array())
        if (hasNaN(e)) return true;
    for (const auto& [k, e] : v.dict())
        if (hasNaN(e)) return true;
    return false;
}

// libplist hands out a date's microseconds truncated, so a date can come back a
// microsecond early from each pass through it; anything else must be the same.
bool sameValue(const Value& a, const Value& b) {
    if (a.isDate() && b.isDate())
        return std::fabs(a.date().secondsSince1970 - b.date().secondsSince1970) <= 2e-6;
    if (a.type() != b.type()) return false;
    if (a.isArray()) {
        if (a.array().size() != b.array().size()) return false;
        for (size_t i = 0; i < a.array().size(); ++i)
            if (!sameValue(a.array()[i], b.array()[i])) return false;
        return true;
    }
    if (a.isDict()) {
        if (a.dict().size() != b.dict().size()) return false;
        for (auto i = a.dict().begin(), j = b.dict().begin(); i != a.dict().end(); ++i, ++j)
            if (i->first != j->first || !sameValue(i->second, j->second)) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setSysLogSink([](LogLevel, const std::string&) {});
    // Records with encrypted passwords ask for the key: keep it in memory's reach only.
    static Keychain keychain("/nonexistent/quenlo-fuzz/keychain.plist");
    QLCrypt::setKeychain(&keychain);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = Value::fromPlist(Bytes(data, data + size));
    if (!v) return 0;
    // The catalogue reads every dictionary of a list as a server record.
    if (v->isDict()) {
        for (const auto& [key, list] : v->dict()) {
            (void)key;
            for (const auto& [k, record] : list.dict()) {
                (void)k;
                auto s = ServerInfo::create();
                s->dictionaryToServer(record);
                (void)s->serverToDictionary();
            }
        }
    }
    (void)v->toXmlPlist();
    Bytes bin = v->toBinaryPlist();
    if (bin.empty() || hasNaN(*v)) return 0;
    auto back = Value::fromPlist(bin);
    if (!back || !sameValue(*back, *v)) {
        std::fprintf(stderr, "a value read did not survive the binary form\n");
        std::abort();
    }
    return 0;
}
