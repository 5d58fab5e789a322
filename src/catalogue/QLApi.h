// Requests to the maker's web API: an HTTPS POST of a multipart form (text fields and one
// file) to the API's base address followed by a method name, answered by a JSON object
// whose "success" says whether the call succeeded and whose "err_code" says why not.
//
// The base address is the delegate's, else the "webApiURL" setting, else the maker's API
// host. HTTPS only, the server's certificate always checked, no redirects, a bounded
// answer and a time-out. The exchange runs on a thread of its own; the delegate hears of
// it on the main run loop. Main thread only.
//
// `ScreenshotApi` is the screenshot upload of the in-session options screen: the remote
// screen as a PNG with the view's zoom and scroll position, for the signed-in account user.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ql {

class UserDefaults;

// What a request tells its owner; every call arrives on the main run loop, at most one
// per request.
class QLApiProtocol {
public:
    virtual ~QLApiProtocol() = default;
    // The answer's "success" holds a true value.
    virtual void apiRequestWasSuccessfulWithResponse(const nlohmann::json& response) = 0;
    // The service refused the call (its "err_code", 0 when it gave none; `response` is the
    // answer), or the answer could not be read (kUnreadableReply, `response` null).
    virtual void apiRequestDidFinishWithErrorCode(int code, const nlohmann::json* response) = 0;
    // No answer: the server could not be reached or trusted, or the time-out passed.
    virtual void apiRequestDidFailWithError(const std::string& error) = 0;
    // The base address to use instead of the setting ("" for the setting).
    virtual std::string apiBaseUrl() { return ""; }
};

class QLApi {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    static constexpr const char* kApiURLKey = "webApiURL";
    static constexpr const char* kDefaultApiURL = "https://api.quenlo.app/";
    static constexpr const char* kBoundary = "---------------------------14737809831466499882746641449";
    // The client's own code for an answer that is empty or not a JSON object.
    static constexpr int kUnreadableReply = 999;
    static constexpr long kDefaultTimeoutSeconds = 30;
    static constexpr size_t kMaxReplyBytes = 64 * 1024;

    // `defaults` holds the address setting (null: the standard user defaults). Neither the
    // delegate nor the defaults are owned; the delegate must outlive the request object or
    // be cleared first.
    explicit QLApi(QLApiProtocol* delegate, UserDefaults* defaults = nullptr);
    // A request still running is cancelled: its delegate is never called.
    ~QLApi();
    QLApi(const QLApi&) = delete;
    QLApi& operator=(const QLApi&) = delete;

    void setDelegate(QLApiProtocol* delegate) { delegate_ = delegate; }
    QLApiProtocol* delegate() const { return delegate_; }
    // How long a request may take before it fails (tests shorten it).
    void setTimeoutSeconds(long seconds) { timeoutSeconds_ = seconds; }

    // Posts `data` under `dataKey` with the text fields, in their order. A request still
    // running on this object is cancelled first (its delegate call never comes). A field
    // name, value or data key holding CR, LF, NUL or a double quote cannot be put in the
    // form safely: the request is refused and reported as a failure (on the main run loop,
    // like every report). False when the request was refused.
    bool makeApiRequest(const std::string& method, const std::vector<uint8_t>& data, const std::string& dataKey,
                        const Fields& params);
    // Reports a failure that happened before any request could start: cancels a running
    // request and tells the delegate on the main run loop, like any report.
    void failWithError(const std::string& method, const std::string& error);
    // Ends the running request, if any, without a report.
    void cancel();
    bool isLoading() const { return loading_; }
    const std::string& apiMethod() const { return apiMethod_; }

    // The base address followed by the method name.
    std::string constructApiUrl(const std::string& method) const;
    // The base address: the delegate's, the setting or the default, ending in "/".
    std::string baseUrl() const;
    // Empty, or blanks and tabs only.
    static bool isEmptyString(const std::string& text);
    // Whether a text can stand in a form part's header or field line.
    static bool isSafeFormText(const std::string& text);
    // The multipart body; nothing when a name, value or the data key is unsafe.
    static bool multipartBody(const std::vector<uint8_t>& data, const std::string& dataKey, const Fields& params,
                              std::string& body);
    // Judges an answer body by the reply contract and tells `delegate`.
    static void reportReply(const std::string& body, QLApiProtocol& delegate);

private:
    // Cancels what runs and starts a new request's bookkeeping; the result delivers one
    // report for this request only.
    std::function<void(std::function<void(QLApiProtocol&)>)> startRequest(const std::string& method);

    QLApiProtocol* delegate_;
    UserDefaults* defaults_;
    long timeoutSeconds_ = kDefaultTimeoutSeconds;
    bool loading_ = false;
    std::string apiMethod_;
    // Identifies the running request; a report whose number is not current is dropped.
    std::shared_ptr<uint64_t> generation_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// What the screenshot upload tells its owner, on the main run loop, exactly once per
// upload (unless the upload object went away first).
class ScreenshotApiProtocol {
public:
    virtual ~ScreenshotApiProtocol() = default;
    // The service's id of the stored picture ("img_id", as text).
    virtual void uploadedScreenshotWithId(const std::string& imageId) = 0;
    // Refused, unreadable, or no answer at all.
    virtual void screenshotUploadFailed() = 0;
};

class ScreenshotApi : public QLApiProtocol {
public:
    static constexpr const char* kMethod = "uploaddesktopimg";
    static constexpr const char* kDataKey = "image_data";

    // The delegate is not owned; destroying the upload object silences it.
    explicit ScreenshotApi(ScreenshotApiProtocol* delegate, UserDefaults* defaults = nullptr);
    ~ScreenshotApi() override;

    // Uploads a picture of width x height pixels, each 0x00RRGGBB, row by row, with the
    // user name, the zoom factor and the content offset. A picture that does not match its
    // size, or any unsafe text, fails the upload.
    virtual void uploadDesktopScreenshot(const std::vector<uint32_t>& pixels, int width, int height,
                                         const std::string& user, double zoomFactor, double offsetX, double offsetY);

    void setDelegate(ScreenshotApiProtocol* delegate) { delegate_ = delegate; }
    QLApi& api() { return api_; }

    // The upload's text fields, in the order they are sent.
    static QLApi::Fields screenshotFields(const std::string& user, const std::string& udid,
                                          const std::string& deviceModel, double zoomFactor, double offsetX,
                                          double offsetY);

    // ---- QLApiProtocol ----
    void apiRequestWasSuccessfulWithResponse(const nlohmann::json& response) override;
    void apiRequestDidFinishWithErrorCode(int code, const nlohmann::json* response) override;
    void apiRequestDidFailWithError(const std::string& error) override;

private:
    ScreenshotApiProtocol* delegate_;
    UserDefaults* defaults_;
    QLApi api_;
};

// A PNG of width x height pixels, each 0x00RRGGBB (8-bit RGB, no alpha); empty when the
// pixels do not match the size or the size is not positive.
std::vector<uint8_t> encodePng(const std::vector<uint32_t>& pixels, int width, int height);

}  // namespace ql
