#include "catalogue/HttpsRequest.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "platform/RunLoop.h"

namespace ql {

namespace {

std::mutex g_trustMutex;
std::string g_trustedCertificates;

struct Collector {
    std::string* body;
    size_t max;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collector*>(user);
    size_t len = size * n;
    if (c->body->size() + len > c->max) return 0;  // ends the transfer
    c->body->append(data, len);
    return len;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* cancelled = static_cast<std::atomic<bool>*>(user);
    return cancelled->load() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

void setTrustedCertificates(const std::string& pemPath) {
    std::lock_guard<std::mutex> lock(g_trustMutex);
    g_trustedCertificates = pemPath;
}

HttpsResponse performHttpsRequest(const HttpsRequest& request) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpsResponse response;
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.error = "the web library could not start";
        return response;
    }
    std::string ca;
    {
        std::lock_guard<std::mutex> lock(g_trustMutex);
        ca = g_trustedCertificates;
    }
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Collector collector{&response.body, request.maxResponseBytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
    if (request.cancelled) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.cancelled.get());
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        response.completed = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        response.error = curl_easy_strerror(rc);
        response.body.clear();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

void sendHttpsRequest(HttpsRequest request, std::function<void(const HttpsResponse&)> done) {
    std::thread([request = std::move(request), done = std::move(done)]() mutable {
        HttpsResponse response = performHttpsRequest(request);
        RunLoop::main().perform([response = std::move(response), done = std::move(done)] {
            if (done) done(response);
        });
    }).detach();
}

}  // namespace ql
