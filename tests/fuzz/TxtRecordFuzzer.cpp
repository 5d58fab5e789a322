// libFuzzer target over what a service on the local network announces: its TXT record read
// and turned into a server record. Byte 0 is the length of the service name that follows
// (cut to what is there); the rest is the TXT record in its wire form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/ServerInfo.h"
#include "platform/Bonjour.h"
#include "platform/TxtRecord.h"
#include "session/transport/GameClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ql;
    if (size < 1) return 0;
    size_t nameLen = std::min<size_t>(data[0], size - 1);
    std::string name(reinterpret_cast<const char*>(data + 1), nameLen);
    BonjourResolution r;
    r.address = "192.0.2.1";
    r.port = 5900;
    r.txt.assign(data + 1 + nameLen, data + size);
    if (auto txt = TxtRecord::parse(r.txt))
        for (const auto& it : txt->items()) (void)txt->stringValue(it.key);
    auto s = GameClient::serverInfoForService(name, r);
    (void)s->serverToDictionary();
    return 0;
}
