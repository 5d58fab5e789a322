// Our scriptable RFB test server (tests/peers/rfbtestserver.py, the `rfbtest` peer) seen
// from a test: the port of each scenario and the counters the server keeps per scenario.
#pragma once

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Peer.h"

namespace ql::test {

inline int portOf(const Peer& p, std::string scenario) {
    for (char& c : scenario) c = c == '-' ? '_' : char(std::toupper(uint8_t(c)));
    return std::atoi(p.get("PORT_" + scenario, "0").c_str());
}

// What the server keeps for a scenario under `key` (null when nothing yet).
inline nlohmann::json statValue(const Peer& p, const std::string& scenario, const std::string& key) {
    std::ifstream in(p.get("STATS"));
    nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
    if (all.is_discarded() || !all.contains(scenario) || !all[scenario].contains(key)) return nullptr;
    return all[scenario][key];
}

// A counter or a text as the stats file writes it ("" when there is none; texts keep
// their JSON escapes, e.g. "RFB 003.008\n" reads as RFB 003.008\n with a backslash).
inline std::string stat(const Peer& p, const std::string& scenario, const std::string& key) {
    nlohmann::json v = statValue(p, scenario, key);
    if (v.is_null()) return "";
    std::string s = v.dump();
    return v.is_string() ? s.substr(1, s.size() - 2) : s;
}

inline int statInt(const Peer& p, const std::string& scenario, const std::string& key) {
    return std::atoi(stat(p, scenario, key).c_str());
}

// A list of texts the server keeps (empty when none).
inline std::vector<std::string> statList(const Peer& p, const std::string& scenario, const std::string& key) {
    nlohmann::json v = statValue(p, scenario, key);
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace ql::test
