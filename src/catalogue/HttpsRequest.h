// One request to a web service of the maker, on libcurl: HTTPS only, the server's
// certificate and host name always checked, a time-out, and a cap on the answer. Every
// request collects its answer in a buffer of its own, so requests never mix.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ql {

struct HttpsRequest {
    std::string url;
    std::string method = "GET";             // "GET" or "POST"
    std::vector<std::string> headers = {};  // "Name: value"
    std::string body = {};                  // sent with POST
    long timeoutSeconds = 10;
    // An answer longer than this ends the transfer as a failure.
    size_t maxResponseBytes = 64 * 1024;
    // Redirects to other HTTPS addresses are followed (at most 5) when set.
    bool followRedirects = false;
    // Set from any thread to end the transfer early (it then fails); may be null.
    std::shared_ptr<std::atomic<bool>> cancelled = nullptr;
};

struct HttpsResponse {
    bool completed = false;  // the exchange finished (whatever the status)
    long status = 0;         // the HTTP status; 0 when not completed
    std::string body;
    std::string error;       // what went wrong when not completed
};

// Runs one exchange and waits for it. Any thread.
HttpsResponse performHttpsRequest(const HttpsRequest& request);

// Runs one exchange on a thread of its own; `done` runs on the main run loop.
void sendHttpsRequest(HttpsRequest request, std::function<void(const HttpsResponse&)> done);

// The certificate authorities trusted instead of the system's (a PEM file; "" for the
// system's): the tests' own authority. Any thread.
void setTrustedCertificates(const std::string& pemPath);

}  // namespace ql
