// libFuzzer target over the launch URL, which any other application or web page can hand
// to Quenlo. Whatever the text: no crash, and a record made from it stays within the
// bounds a launch URL may carry.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/SysLog.h"
#include "session/LaunchURL.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ql::setSysLogSink([](ql::LogLevel, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ql;
    const std::string url(reinterpret_cast<const char*>(data), size);
    (void)splitLaunchURL(url);
    std::string why;
    auto request = parseLaunchURL(url, &why);
    if (!request) return 0;
    const ServerInfo& s = *request->server;
    auto fail = [](const char* what) {
        std::fprintf(stderr, "launch URL record out of bounds: %s\n", what);
        std::abort();
    };
    if (url.size() > kMaxLaunchURLLength) fail("URL length");
    if (s.address().empty() || s.address().size() > kMaxLaunchURLHostLength) fail("host");
    if (s.port() < 1 || s.port() > 65535) fail("port");
    for (const std::string* v : {&s.name(), &s.password(), &s.sshUsername(), &s.sshPassword(), &s.sshHost()})
        if (v->size() > 4 * kMaxLaunchURLValueLength) fail("value length");
    (void)decideLaunch(*request, false);
    return 0;
}
