// What a service announced on the local network becomes: the TXT record read as RFC 6763
// says, and the server record made from it.
#include <gtest/gtest.h>

#include "catalogue/ServerInfo.h"
#include "platform/Bonjour.h"
#include "platform/TxtRecord.h"
#include "session/transport/GameClient.h"

using namespace ql;

namespace {

// Goes through the real builder, so the test using it covers build and parse together; the
// malformed records further down are written byte by byte instead.
Bytes wire(std::initializer_list<std::string> items) { return TxtRecord::build(std::vector<std::string>(items)); }

TEST(TxtRecord, ItemsKeysAndValues) {
    // One-character items, an empty value, a bare flag, repeated keys (the first wins),
    // keys in another case, a value holding "=" and a zero byte.
    Bytes b = wire({"a", "k=", "Flag", "x=1", "X=2", "path=a=b", std::string("z=ab\0cd", 7)});
    auto r = TxtRecord::parse(b);
    // Stops the test here on a refused record, because the lines below dereference the result.
    ASSERT_TRUE(r);
    // The repeated key still counts: "X=2" stays in the item list, and only lookup by key passes
    // over it in favour of "x=1".
    EXPECT_EQ(r->items().size(), 7u);
    EXPECT_TRUE(r->has("a"));
    // hasValue is what tells the bare "a" from "k=", whose value is present but empty.
    EXPECT_FALSE(r->find("a")->hasValue);
    EXPECT_TRUE(r->find("k")->hasValue);
    EXPECT_EQ(r->stringValue("k"), "");
    EXPECT_TRUE(r->has("flag"));
    EXPECT_EQ(r->stringValue("x"), "1");
    EXPECT_EQ(r->stringValue("path"), "a=b");
    EXPECT_EQ(r->stringValue("z"), "ab");
    // The value keeps all five bytes after "z=", while stringValue stops at the zero byte and
    // gives "ab".
    EXPECT_EQ(r->find("z")->value.size(), 5u);
    EXPECT_FALSE(r->has("missing"));
}

TEST(TxtRecord, MalformedAndEmptyRecords) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        size_t items;
    };
    // A length that runs past the end refuses the whole record, even after a good first item. An
    // item without a key is dropped and the record still parses. In {1, 1, 1, 1} the bytes
    // alternate between length and content, giving two items of one byte each.
    const Case cases[] = {
        {"empty", {}, true, 0},
        {"one zero byte (an empty record)", {0}, true, 0},
        {"length past the end", {5, 'a', 'b'}, false, 0},
        {"second item past the end", {1, 'a', 9, 'b'}, false, 0},
        {"no key", {3, '=', 'v', 'w'}, true, 0},
        {"only value bytes of 1", {1, 1, 1, 1}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = TxtRecord::parse(c.bytes);
        EXPECT_EQ(r.has_value(), c.ok);
        // The count is compared only for accepted records, so the 0 in refused rows is never
        // checked.
        if (r) {
            EXPECT_EQ(r->items().size(), c.items);
        }
    }
}

BonjourResolution resolution(const std::string& address, int port, Bytes txt) {
    BonjourResolution r;
    r.address = address;
    r.port = port;
    r.txt = std::move(txt);
    return r;
}

TEST(DiscoveredRecord, PlainVncServer) {
    // The single zero byte is a valid empty record, so with no keys at all the type is 1 and the
    // computer type stays -1.
    auto s = GameClient::serverInfoForService("Office Mac", resolution("192.168.1.5", 5901, {0}));
    EXPECT_EQ(s->serverType(), 1);
    EXPECT_EQ(s->name(), "Office Mac");
    EXPECT_EQ(s->soulname(), "Office Mac");
    EXPECT_EQ(s->address(), "192.168.1.5");
    EXPECT_EQ(s->port(), 5901);
    EXPECT_EQ(s->password(), "");
    EXPECT_TRUE(s->isOnline());
    EXPECT_EQ(s->computerType(), -1);
    EXPECT_FALSE(s->sshEnabled());
}

TEST(DiscoveredRecord, CompanionKeys) {
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> txt;
        // 3 when the "type" value is one of the markers in its exact case, otherwise 1. With 1,
        // the name keeps its suffix and "wayglyph" is not taken over.
        int type;
        std::string recordName;
        // 0 for "os=mac", 1 for "windows" or "win10", -1 without the key; it is read for plain
        // services too.
        int computerType;
        // The presence of "encrypted" lets the other SSH keys through, and its value decides this
        // flag: "encrypted=0" still fills in the host but leaves SSH off.
        bool ssh;
        // The SSH port is joined to the host, as in "gw.example:2222", unless it is 22 or out of
        // range; then the host stands alone.
        std::string sshHost, sshUser, external, wayglyph;
        // Leading digits are enough: "7000x" gives 7000, while "none" or a missing key gives 0.
        int externalPort;
    };
    const Case cases[] = {
        {"companion with every key", "Studio (tessaryshare)",
         {"type=raveziruzaza", "wayglyph=abc", "externalPort=7000x", "externalAddress=studio.example", "os=mac",
          "encrypted=yes", "sshusername=ann", "sshAddress=gw.example", "sshPort=2222"},
         3, "Studio", 0, true, "gw.example:2222", "ann", "studio.example", "abc", 7000},
        {"second marker and name suffix", "Lab (TessaryConnect)", {"type=TessaryConnect", "os=windows"},
         3, "Lab", 1, false, "", "", "", "", 0},
        {"marker is case-sensitive", "Lab (TessaryConnect)", {"type=tessaryconnect", "wayglyph=abc"},
         1, "Lab (TessaryConnect)", -1, false, "", "", "", "", 0},
        {"SSH keys without encrypted are ignored", "Box",
         {"type=raveziruzaza", "sshusername=ann", "sshAddress=gw.example", "sshPort=2222"},
         3, "Box", -1, false, "", "", "", "", 0},
        {"SSH port 22 is left out", "Box", {"type=raveziruzaza", "encrypted=1", "sshAddress=gw", "sshPort=22"},
         3, "Box", -1, true, "gw", "", "", "", 0},
        {"SSH port out of range is left out", "Box",
         {"type=raveziruzaza", "encrypted=0", "sshAddress=gw", "sshPort=99999999999"},
         3, "Box", -1, false, "gw", "", "", "", 0},
        {"port that is not a number", "Box", {"type=raveziruzaza", "externalPort=none"},
         3, "Box", -1, false, "", "", "", "", 0},
        {"plain service naming Windows", "PC", {"a", "os=win10"}, 1, "PC", 1, false, "", "", "", "", 0},
        {"bytes of value 1 do not stop the keys", "Studio", {"\x01", "type=raveziruzaza", "os=mac"},
         3, "Studio", 0, false, "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = GameClient::serverInfoForService(c.name, resolution("10.0.0.2", 5900, TxtRecord::build(c.txt)));
        EXPECT_EQ(s->serverType(), c.type);
        EXPECT_EQ(s->name(), c.recordName);
        // Follows the name after the suffix is cut, not the name as announced.
        EXPECT_EQ(s->soulname(), c.recordName);
        EXPECT_EQ(s->computerType(), c.computerType);
        EXPECT_EQ(s->sshEnabled(), c.ssh);
        EXPECT_EQ(s->sshHost(), c.sshHost);
        EXPECT_EQ(s->sshUsername(), c.sshUser);
        EXPECT_EQ(s->externalAddress(), c.external);
        EXPECT_EQ(s->wayglyph(), c.wayglyph);
        EXPECT_EQ(s->externalPort(), c.externalPort);
    }
}

TEST(DiscoveredRecord, ServiceTypeText) {
    EXPECT_EQ(serviceTypeString("rfb", "tcp"), "_rfb._tcp.");
    // Either part being empty gives an empty text, not a half-built type such as "_._tcp.".
    EXPECT_EQ(serviceTypeString("", "tcp"), "");
    EXPECT_EQ(serviceTypeString("rfb", ""), "");
}

}  // namespace
