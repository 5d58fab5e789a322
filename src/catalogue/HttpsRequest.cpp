/*
 * Runs a blocking exchange through libcurl, whose functions are looked up in the shared library on
 * first use. performHttpsRequest sets up a fresh handle, lets collect gather the answer under its
 * size cap and progress watch the cancel flag, then turns the outcome into an HttpsResponse.
 * sendHttpsRequest makes the same call on a detached thread and passes the result to the main run
 * loop. Requests share the loaded function table and the certificate path, which a mutex guards.
 */
#include "catalogue/HttpsRequest.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/SharedLibrary.h"

namespace ql {

namespace {

// libcurl (with the Kerberos, LDAP, RTMP and HTTP/2 libraries it brings) is opened with
// the first request.
#define QL_CURL_FUNCTIONS(F)                  \
    F(global_init, curl_global_init)          \
    F(easy_init, curl_easy_init)              \
    F(easy_setopt, curl_easy_setopt)          \
    F(easy_perform, curl_easy_perform)        \
    F(easy_getinfo, curl_easy_getinfo)        \
    F(easy_strerror, curl_easy_strerror)      \
    F(easy_cleanup, curl_easy_cleanup)        \
    F(slist_append, curl_slist_append)        \
    F(slist_free_all, curl_slist_free_all)

struct CurlApi {
    QL_CURL_FUNCTIONS(QL_LIBRARY_FUNCTION)
};

constexpr const char* kCurlSoname = "libcurl.so.4";

const LibraryApi<CurlApi>& curlApi() {
    // As a function-local static this runs once, even when several request threads arrive
    // together, which curl_global_init relies on. A failed load is kept too, so later requests
    // report the same error without another try.
    static const LibraryApi<CurlApi> loaded = loadLibraryApi<CurlApi>(kCurlSoname, [](SharedLibrary& library, CurlApi& api) {
        QL_CURL_FUNCTIONS(QL_LIBRARY_RESOLVE)
        if (api.global_init) api.global_init(CURL_GLOBAL_DEFAULT);
    });
    return loaded;
}

std::mutex g_trustMutex;
std::string g_trustedCertificates;

struct Collector {
    std::string* body;
    size_t max;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collector*>(user);
    size_t len = size * n;
    // libcurl treats a count other than len as a write error. With a cap of 65536 and 60000 bytes
    // held, a block of 6000 is refused whole.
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
    HttpsResponse response;
    const LibraryApi<CurlApi>& loaded = curlApi();
    if (!loaded.api) {
        response.error = "the web library could not be loaded (" + loaded.error + ")";
        return response;
    }
    const CurlApi& c = *loaded.api;
    CURL* curl = c.easy_init();
    if (!curl) {
        response.error = "the web library could not start";
        return response;
    }
    std::string ca;
    {
        // The path is copied under the lock, so a change made meanwhile affects later requests and
        // not this one.
        std::lock_guard<std::mutex> lock(g_trustMutex);
        ca = g_trustedCertificates;
    }
    if (!ca.empty()) c.easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    c.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    c.easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
    // Requests run on several threads, where libcurl's signal-based time-outs must not be used.
    c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Points into response and lives on this stack frame; both outlast the transfer because
    // easy_perform blocks.
    Collector collector{&response.body, request.maxResponseBytes};
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
    if (request.cancelled) {
        c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        c.easy_setopt(curl, CURLOPT_XFERINFODATA, request.cancelled.get());
        // libcurl calls the progress function only when this option is off.
        c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = c.slist_append(headers, h.c_str());
    if (headers) c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST") {
        c.easy_setopt(curl, CURLOPT_POST, 1L);
        c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        // libcurl keeps this pointer without copying, so request.body must stay unchanged until
        // easy_perform returns. The size set above lets the body hold zero bytes.
        c.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    CURLcode rc = c.easy_perform(curl);
    if (rc == CURLE_OK) {
        response.completed = true;
        c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        response.error = c.easy_strerror(rc);
        // A part of an answer may have arrived before the failure; it is dropped so that callers
        // never take it for a whole one.
        response.body.clear();
    }
    // The handle refers to this list during the transfer, so it can be freed only now.
    c.slist_free_all(headers);
    c.easy_cleanup(curl);
    return response;
}

void sendHttpsRequest(HttpsRequest request, std::function<void(const HttpsResponse&)> done) {
    // The thread owns its copies of the request and the callback, so nothing of the caller's has
    // to outlive this call except what the callback itself refers to.
    std::thread([request = std::move(request), done = std::move(done)]() mutable {
        HttpsResponse response = performHttpsRequest(request);
        RunLoop::main().perform([response = std::move(response), done = std::move(done)] {
            if (done) done(response);
        });
    }).detach();
}

}  // namespace ql
