// A stand-in for the session controller, its server record and session view: records every
// alert, flag and client byte so that tests can check what the handshake did.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/rfb/Handshaker.h"

namespace ql::test {

// Plays the host that the handshake code talks to, so that a test can run it without a controller,
// a stored record or a view. A test presets the record fields, and the handshake reads them
// through the overridden getters and writes its results back through the setters. Alerts, sent
// bytes, completed names and update requests pile up in public lists that the test inspects
// afterwards. RecordingConsumer takes the bytes that arrive once the handshake is over.
struct Alert {
    // The kind tells which callback raised the alert. Text alerts get a fixed title, and
    // IncorrectPassword leaves both strings empty.
    enum Kind { Titled, Text, IncorrectPassword } kind;
    std::string title;
    std::string text;
};

// The pixel formats a record asks for by effective quality (the record's own table).
inline _rfbPixelFormat formatForQuality(int quality, const _rfbPixelFormat& server) {
    auto make = [&](uint8_t bpp, uint8_t tc, uint16_t rm, uint16_t gm, uint16_t bm, uint8_t rs, uint8_t gs,
                    uint8_t bs) {
        _rfbPixelFormat f = server;  // keeps the padding
        f.bitsPerPixel = bpp;
        // Depth equals the bits per pixel, so the 32-bit format has depth 32 although its three
        // colours fill only 24 bits.
        f.depth = bpp;
        f.bigEndian = 0;
        f.trueColour = tc;
        f.redMax = rm;
        f.greenMax = gm;
        f.blueMax = bm;
        f.redShift = rs;
        f.greenShift = gs;
        f.blueShift = bs;
        return f;
    };
    const auto q4 = make(32, 1, 255, 255, 255, 16, 8, 0);
    // Five bits for each colour use 15 of the 16 bits; the top bit stays unused.
    const auto q3 = make(16, 1, 31, 31, 31, 10, 5, 0);
    switch (quality) {
    case 0: return make(8, 1, 1, 1, 1, 2, 1, 0);
    // Two bits for each colour give 64 values; white is 3<<4 | 3<<2 | 3 = 63.
    case 1: return make(8, 1, 3, 3, 3, 4, 2, 0);
    // Without true colour, pixels are indexes into a colour map, so the maxima and shifts carry no
    // meaning.
    case 2: return make(8, 0, 1, 0, 0, 0, 0, 0);
    case 3: return q3;
    case 4: return q4;
    case 5:
        // Only the server's pixel size is looked at, so a 32-bit server with another colour order
        // still gets the order of q4. Sizes other than 32, 16 and 8 pass through unchanged.
        if (server.bitsPerPixel == 32) return q4;
        if (server.bitsPerPixel == 16) return q3;
        if (server.bitsPerPixel == 8) return make(8, 1, 1, 1, 1, 2, 1, 0);
        return server;
    default: return server;
    }
}

class FakeHandshakeHost : public HandshakeHost {
public:
    // --- recorded
    std::vector<uint8_t> sent;
    std::vector<Alert> alerts;
    std::vector<std::string> completedNames;
    _rfbServerInitMsg completedSim;
    std::vector<bool> updateRequests;
    int progressStages = 0;
    bool leopard_ = false, invalidServer = false, incorrectPassword = false, wasExpectingDisconnection = false;
    bool isLion = false;
    std::unique_ptr<MacAesKey> aesKey;
    // Goes up with each setMacAesKey call, so a test can tell whether a key was replaced.
    int macAesKeyAllocations = 0;

    // --- record fields
    int authType = 0;
    int compType = 1;
    std::string pass, temp, user, sshUser, sshPass, tempSshPass;
    bool savePass = true, saveSshPass = true, screen = true;
    int quality = 4;
    std::vector<int32_t> enabled = {7, -251, -27, 6, 16, 5, 2, -239, 1100, 1, -208, -223, -224, 1101, 1105, 0};

    bool isConnected = true;
    // Not owned; the test sets it and must keep the consumer alive while the host uses it.
    DataConsumer* root = nullptr;
    std::function<void(const uint8_t*, size_t)> onSend;

    // ConsumerHost
    bool connected() const override { return isConnected; }
    void connectionErrorWithTitle(const std::string& title, const std::string& text) override {
        alerts.push_back({Alert::Titled, title, text});
    }
    void setWasExpectingDisconnection(bool v) override { wasExpectingDisconnection = v; }
    DataConsumer* consumer() override { return root; }
    void sendData(const uint8_t* bytes, size_t len) override {
        sent.insert(sent.end(), bytes, bytes + len);
        // Runs after the bytes are stored, so a callback that plays the server can already read
        // them, or empty them with takeSent.
        if (onSend) onSend(bytes, len);
    }

    // record
    int authenticationType() const override { return authType; }
    void setAuthenticationType(int v) override { authType = v; }
    int computerType() const override { return compType; }
    std::string password() const override { return pass; }
    void setPassword(const std::string& v) override { pass = v; }
    std::string tempPassword() const override { return temp; }
    void setTempPassword(const std::string& v) override { temp = v; }
    bool shouldSavePassword() const override { return savePass; }
    std::string username() const override { return user; }
    std::string sshUsername() const override { return sshUser; }
    std::string sshPassword() const override { return sshPass; }
    std::string tempSSHPassword() const override { return tempSshPass; }
    bool shouldSaveSSHPassword() const override { return saveSshPass; }
    bool screenView() const override { return screen; }
    int effectiveQuality() const override { return quality; }
    void setEffectiveQuality(int q) override { quality = q; }
    void setIsLion(bool v) override { isLion = v; }
    bool isEnabledEncoding(int32_t e) const override {
        return std::find(enabled.begin(), enabled.end(), e) != enabled.end();
    }
    // The result follows this fixed order, not that of `enabled`: the default list starts 7, -251,
    // -27, 6, 16 but comes out as 7, -27, -251, 16, 6. An enabled encoding that is missing from
    // the order is dropped.
    std::vector<int32_t> getFinalEncodings() const override {
        std::vector<int32_t> order = {7};
        for (int e = -32; e <= -23; ++e) order.push_back(e);
        for (int e = -256; e <= -247; ++e) order.push_back(e);
        for (int e : {16, 6, 8, 5, 2, -232, -239, 1100, 1, -208, -223, -224, 1101, 1105, 0}) order.push_back(e);
        std::vector<int32_t> out;
        for (int e : order)
            if (isEnabledEncoding(e)) out.push_back(e);
        return out;
    }
    _rfbPixelFormat getFormatBasedOn(const _rfbPixelFormat& server) const override {
        return formatForQuality(quality, server);
    }

    // controller
    bool leopard() const override { return leopard_; }
    void setLeopard(bool v) override { leopard_ = v; }
    void setInvalidServer(bool v) override { invalidServer = v; }
    void setIncorrectPassword(bool v) override { incorrectPassword = v; }
    MacAesKey* macAesKey() override { return aesKey.get(); }
    void setMacAesKey(std::unique_ptr<MacAesKey> k) override {
        ++macAesKeyAllocations;
        // Destroys the previous key, so a pointer obtained earlier from macAesKey must not be used
        // after this.
        aesKey = std::move(k);
    }
    void completeHandshakeWithName(const std::string& name, const _rfbServerInitMsg& sim) override {
        completedNames.push_back(name);
        completedSim = sim;
        // The name and screen message are already recorded, so a refused screen still counts as a
        // completed handshake in the lists. Without a root consumer the refusal has no effect.
        if (refuseScreen && root) {
            // What the controller does when it cannot make the frame buffer.
            connectionErrorWithTitle("CONNECTION_FAILED", "no screen");
            root->setState(DataConsumer::kStateFailed);
        }
    }
    bool refuseScreen = false;
    void sendUpdateRequestWithIncremental(bool incremental) override {
        updateRequests.push_back(incremental);
        // What the controller sends: a FramebufferUpdateRequest of the whole screen.
        uint8_t m[10] = {3, uint8_t(incremental ? 1 : 0), 0, 0, 0, 0};
        // The size comes from the message stored by completeHandshakeWithName, so that call has to
        // come first.
        rfbwire::put16(m + 6, completedSim.framebufferWidth);
        rfbwire::put16(m + 8, completedSim.framebufferHeight);
        // Going through sendData puts the request into `sent` and triggers onSend, as with the
        // handshake's own bytes.
        sendData(m, sizeof m);
    }

    // session view
    void connectionStateUpdated() override { ++progressStages; }
    void connectionErrorWithText(const std::string& text) override {
        alerts.push_back({Alert::Text, "CONNECTION_ERROR", text});
    }
    void connectionErrorIncorrectPassword() override { alerts.push_back({Alert::IncorrectPassword, "", ""}); }

    // helpers
    std::vector<uint8_t> takeSent() {
        std::vector<uint8_t> s;
        // The swap leaves `sent` empty, so the next call returns only bytes sent since this one.
        s.swap(sent);
        return s;
    }
};

// Records what arrives after the handshake: takes one byte at a time.
class RecordingConsumer : public DataConsumer {
public:
    // With an expected length of one, no byte is held back waiting for a longer message, so
    // whatever follows the handshake shows up at once.
    explicit RecordingConsumer(ConsumerHost* cc) : DataConsumer(cc) { setExpectedLength(1); }
    bool consumeBytes(const uint8_t* b, int32_t len) override {
        received.insert(received.end(), b, b + len);
        return true;
    }
    std::vector<uint8_t> received;
};

}  // namespace ql::test
