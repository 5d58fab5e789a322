// Reads the RFB server-to-client messages after the handshake (FramebufferUpdate,
// SetColourMapEntries, Bell, ServerCutText), hands each rectangle to the reader of its
// encoding, handles the pseudo-encodings without data, and reports every finished
// rectangle and update to the session controller (UpdaterHost).
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "session/rfb/RectReader.h"

namespace ql {

struct _rfbFramebufferUpdateMsg {
    uint8_t type = 0;
    uint8_t pad = 0;
    uint16_t nRects = 0;
};

struct _rfbSetColourMapEntriesMsg {
    uint8_t type = 0;
    uint8_t pad = 0;
    uint16_t firstColour = 0;
    uint16_t nColours = 0;
};

namespace rfb {
enum ServerMessage : uint8_t {
    kFramebufferUpdate = 0,
    kSetColourMapEntries = 1,
    kBell = 2,
    kServerCutText = 3,
};
enum Encoding : int32_t {
    kEncodingRaw = 0,
    kEncodingCopyRect = 1,
    kEncodingRRE = 2,
    kEncodingHextile = 5,
    kEncodingZlib = 6,
    kEncodingTight = 7,
    kEncodingZlibHex = 8,
    kEncodingZRLE = 16,
    kEncodingRichCursor = -239,
    kEncodingXCursor = -240,
    kEncodingPointerPos = -232,
    kEncodingLastRect = -224,
    kEncodingNewFBSize = -223,
    kEncodingMediaKeys = -208,
    kEncodingMacCursorPos = 1100,
    kEncodingMacContinuousUpdates = 1101,
    kEncodingMacMultiMonitor = 1105,
};
}  // namespace rfb

class FrameBufferUpdater : public DataConsumer {
public:
    enum State {
        kMessageType = 0,
        kUpdateHeader = 1,
        kRectHeader = 2,
        kRectData = 3,
        kCutTextHeader = 4,
        kCutText = 5,
        kColourMapHeader = 6,
        kColourMapData = 7,
        kCutTextSkip = 8,  // an oversized cut text is read and dropped
    };
    // Cut texts longer than this are read and dropped instead of reaching the clipboard.
    static constexpr uint32_t kMaxCutText = 16 * 1024 * 1024;

    // Creates the readers of Raw, CopyRect, RRE, Hextile, Zlib, ZlibHex, ZRLE and Tight, of
    // the cursor shapes and of the Apple display records.
    explicit FrameBufferUpdater(UpdaterHost* host);
    ~FrameBufferUpdater() override;

    // Makes `reader` the one for each of `encodings` (replacing any before it), e.g. the
    // Tight, cursor-shape and Apple display readers. A rectangle of an encoding without a
    // reader or pseudo-encoding handling ends the session ("Unknown encoding").
    RectReader* addReader(std::unique_ptr<RectReader> reader, std::initializer_list<int32_t> encodings);
    RectReader* readerFor(int32_t encoding) const;
    // Whether a rectangle of this encoding or pseudo-encoding can be read (what a fresh
    // updater reads, without making one).
    static bool readsEncoding(int32_t encoding);
    // The text of the stream error after a message type that no RFB version defines.
    static constexpr const char* kUnknownMessageText = "Unknown server message \u2014 cursor encodings disabled, try again";

    bool consumeBytes(const uint8_t* bytes, int32_t len) override;
    void handleColorMapEntryData(const uint8_t* bytes);

    UpdaterHost* host() const { return host_; }
    const _rfbFramebufferUpdateRectHeader& fburh() const { return fburh_; }
    int rectsLeft() const { return rectsLeft_; }
    bool didGetFirstUpdate() const { return gotFirstUpdate_; }

private:
    bool startRect(const uint8_t* b);
    bool finishRect(bool result);
    void expectMessage();

    UpdaterHost* host_;
    int type_ = 0;
    _rfbFramebufferUpdateMsg fbum_;
    int rectsLeft_ = 0;
    _rfbFramebufferUpdateRectHeader fburh_;
    RectReader* rectReader_ = nullptr;
    _rfbSetColourMapEntriesMsg cme_;
    uint32_t cutTextLeft_ = 0;
    bool gotFirstUpdate_ = false;
    std::vector<std::unique_ptr<RectReader>> readers_;
    std::vector<std::pair<int32_t, RectReader*>> byEncoding_;
};

}  // namespace ql
