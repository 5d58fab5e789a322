// A session controller that records what the keyboard sends, and the layout tables of the
// resources, for the keyboard's headless tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/ServerInfo.h"
#include "screen/LanguageManager.h"
#include "session/ConnectionController.h"

namespace ql {
namespace {

// Records the key events and raw bytes of the session instead of sending them.
class RecordingController : public ConnectionController {
public:
    explicit RecordingController(ServerInfoRef s) { serverInfo_ = std::move(s); }
    void setConnected(bool c) { connected_ = c; }
    void sendKeyInput(const QuenloKeyEvent& e) override {
        char buf[48];
        if (e.mappingMarker) std::snprintf(buf, sizeof buf, "%s#%u", e.down ? "+" : "-", unsigned(e.scancode));
        else if (e.character) std::snprintf(buf, sizeof buf, "%sU+%X", e.down ? "+" : "-", unsigned(e.key));
        else std::snprintf(buf, sizeof buf, "%s%X", e.down ? "+" : "-", unsigned(e.key));
        log += (log.empty() ? "" : " ") + std::string(buf);
        events.push_back(e);
    }
    void sendData(const uint8_t* bytes, size_t len) override { data.insert(data.end(), bytes, bytes + len); }
    std::string take() {
        std::string l = log;
        log.clear();
        events.clear();
        return l;
    }
    std::string log;
    std::vector<QuenloKeyEvent> events;
    std::vector<uint8_t> data;
};

ServerInfoRef record(int computerType = 1) {
    auto s = ServerInfo::create();
    s->setComputerType(computerType);
    return s;
}

const LanguageManager& layouts() {
    static LanguageManager lm(std::string(QUENLO_RESOURCE_DIR) + "/keyboard");
    return lm;
}

}  // namespace
}  // namespace ql
