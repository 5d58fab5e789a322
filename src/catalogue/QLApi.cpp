/*
 * Uploads data with form fields to a web service and reports the JSON answer to a delegate;
 * ScreenshotApi builds on this to send a picture that encodePng makes from raw pixels.
 * makeApiRequest builds the multipart body, startRequest retires the previous request and hands
 * back a deliver function, and the answer comes through deliver to reportReply. A shared
 * generation number decides whether a report is still wanted. It is a plain counter, so requests
 * must be started, cancelled and destroyed on the main run loop's thread, where the reports run.
 */
#include "catalogue/QLApi.h"

#include <zlib.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <limits>

#include "catalogue/Device.h"
#include "catalogue/HttpsRequest.h"
#include "catalogue/QLCrypt.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace ql {

namespace {

// The boolean value of a text the way the service's clients read it: after blanks, an
// optional sign and leading zeros, "Y", "y", "T", "t" or a digit 1 to 9 means true.
bool textBoolValue(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    // Nothing left means blanks, a sign or zeros only, such as "000", which is false. "007" stops
    // at the 7 and is true, "0.5" stops at the point and is false.
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool jsonBoolValue(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return textBoolValue(v.get<std::string>());
    return false;
}

// The limits are tested before the cast because converting a double outside the range of int is
// undefined. 3e9 gives 2147483647, and NaN, which no comparison would catch, gives 0.
int clampToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (d <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return int(d);
}

// The integer value of an answer member: numbers truncated, texts by their leading
// integer, anything else 0.
int jsonIntValue(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return clampToInt(double(v.get<int64_t>()));
    if (v.is_number_unsigned()) return clampToInt(double(v.get<uint64_t>()));
    if (v.is_number_float()) return clampToInt(v.get<double>());
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        double value = 0;
        // Capping at 1e12 keeps a long run of digits finite while leaving it far beyond int, so
        // clampToInt still sees an overflow. "-12abc" gives -12, and a text without leading digits
        // gives 0.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) value = std::min(value * 10 + (s[i] - '0'), 1e12);
        return clampToInt(negative ? -value : value);
    }
    return 0;
}

// Infinity and NaN are written as "0.0000", so the field always holds a number; 1.5 becomes
// "1.5000".
std::string formatFixed4(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", std::isfinite(v) ? v : 0.0);
    return buf;
}

// PNG stores its numbers with the highest byte first: 258 is written as 0, 0, 1, 2.
void appendBE32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void appendChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    appendBE32(out, uint32_t(data.size()));
    // Marked after the length, because a PNG checksum covers the type and the data but not the
    // length, while the length counts the data alone.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + start, uInt(out.size() - start));
    appendBE32(out, uint32_t(crc));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// QLApi

QLApi::QLApi(QLApiProtocol* delegate, UserDefaults* defaults)
    : delegate_(delegate), defaults_(defaults), generation_(std::make_shared<uint64_t>(0)) {}

QLApi::~QLApi() { cancel(); }

// Raising the number makes deliver functions handed out earlier drop their reports, so a cancelled
// request tells the delegate nothing. The flag ends the transfer itself; the worker holds its own
// reference, so letting go of it here is fine. Calling this with no request running does no harm.
void QLApi::cancel() {
    ++*generation_;
    if (cancelled_) cancelled_->store(true);
    cancelled_.reset();
    loading_ = false;
}

bool QLApi::isEmptyString(const std::string& text) {
    return text.find_first_not_of(" \t") == std::string::npos;
}

bool QLApi::isSafeFormText(const std::string& text) {
    // The explicit length of 4 brings the zero byte into the set; without it the text would end
    // before that byte. A quote would close a quoted name in the part header, and a line break
    // would start a new line there.
    return text.find_first_of(std::string("\r\n\"\0", 4)) == std::string::npos;
}

std::string QLApi::baseUrl() const {
    std::string base = delegate_ ? delegate_->apiBaseUrl() : std::string();
    // The delegate's address comes first, then the stored setting, then the built-in default.
    if (base.empty()) {
        UserDefaults& d = defaults_ ? *defaults_ : UserDefaults::standard();
        base = d.stringForKey(kApiURLKey);
    }
    if (base.empty()) base = kDefaultApiURL;
    // Method names are appended directly, so a base ending in "api" must become "api/".
    if (base.back() != '/') base += '/';
    return base;
}

std::string QLApi::constructApiUrl(const std::string& method) const { return baseUrl() + method; }

bool QLApi::multipartBody(const std::vector<uint8_t>& data, const std::string& dataKey, const Fields& params,
                          std::string& body) {
    body.clear();
    // The names and values are checked before anything is written, so a refusal leaves body empty
    // and never half built.
    if (!isSafeFormText(dataKey)) return false;
    for (const auto& [name, value] : params)
        if (!isSafeFormText(name) || !isSafeFormText(value)) return false;
    const std::string boundary = kBoundary;
    for (const auto& [name, value] : params) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\";\r\n\r\n";
        body += value + "\r\n";
    }
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + dataKey + "\"; filename=\"image_data\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    // The line break before the last boundary belongs to the boundary and not to the data; the two
    // closing dashes mark the end of the form.
    body += "\r\n--" + boundary + "--\r\n";
    return true;
}

void QLApi::reportReply(const std::string& body, QLApiProtocol& delegate) {
    nlohmann::json reply;
    bool readable = false;
    if (!isEmptyString(body)) {
        // With exceptions off, a syntax error gives a discarded value, which is tested next. Valid
        // JSON that is not an object, such as a list, is refused as well.
        reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        readable = !reply.is_discarded() && reply.is_object();
    }
    if (!readable) {
        delegate.apiRequestDidFinishWithErrorCode(kUnreadableReply, nullptr);
        return;
    }
    auto success = reply.find("success");
    if (success != reply.end() && jsonBoolValue(*success)) {
        delegate.apiRequestWasSuccessfulWithResponse(reply);
        return;
    }
    auto code = reply.find("err_code");
    // A missing err_code is reported as 0. The reply is a local, so the delegate may use the
    // pointer only during the call. {"success": "0", "err_code": "12"} arrives here as code 12.
    delegate.apiRequestDidFinishWithErrorCode(code != reply.end() ? jsonIntValue(*code) : 0, &reply);
}

// Retires the request before it and returns the function through which the new one must report.
std::function<void(std::function<void(QLApiProtocol&)>)> QLApi::startRequest(const std::string& method) {
    cancel();
    apiMethod_ = method;
    loading_ = true;
    // From 0, cancel makes the number 1 and this makes it 2, which the new request remembers. A
    // later cancel makes it 3, and a report carrying 2 is dropped.
    const uint64_t generation = ++*generation_;
    std::weak_ptr<uint64_t> current = generation_;
    // Every report goes through here: dropped when this object went away or started
    // another request, and the object is not touched after the delegate has run (it may
    // destroy the request object).
    return [this, current, generation](std::function<void(QLApiProtocol&)> report) {
        auto g = current.lock();
        // The object owns the counter and the report holds it weakly, so a failed lock means the
        // object is gone and must not be touched.
        if (!g || *g != generation) return;
        // Cleared before the report, because the delegate may start the next request from inside
        // it; clearing afterwards would wipe that request's state.
        loading_ = false;
        cancelled_.reset();
        if (QLApiProtocol* d = delegate_) report(*d);
    };
}

void QLApi::failWithError(const std::string& method, const std::string& error) {
    auto deliver = startRequest(method);
    // Posted to the run loop, so the caller gets control back first; a cancel or a new request
    // before then drops the report.
    RunLoop::main().perform([deliver, error] {
        deliver([error](QLApiProtocol& d) { d.apiRequestDidFailWithError(error); });
    });
}

bool QLApi::makeApiRequest(const std::string& method, const std::vector<uint8_t>& data, const std::string& dataKey,
                           const Fields& params) {
    HttpsRequest request;
    if (!multipartBody(data, dataKey, params, request.body)) {
        // False does not mean silence: the delegate still hears of the failure later, so callers
        // need not report it themselves.
        failWithError(method, "a form field holds a line break or a quote");
        return false;
    }
    auto deliver = startRequest(method);
    request.url = constructApiUrl(method);
    request.method = "POST";
    request.timeoutSeconds = timeoutSeconds_;
    request.maxResponseBytes = kMaxReplyBytes;
    request.followRedirects = false;
    request.headers.push_back(std::string("Content-Type: multipart/form-data; boundary=") + kBoundary);
    // No "Expect: 100-continue" pause before a large body.
    request.headers.push_back("Expect:");
    // Must come after startRequest, whose cancel sets and releases whatever flag is stored here.
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    request.cancelled = cancelled_;
    sendHttpsRequest(std::move(request), [deliver](const HttpsResponse& response) {
        // Completed covers every HTTP status, so an error page or a redirect, which is not
        // followed, also goes to reportReply and is judged by its body alone.
        if (!response.completed) {
            std::string error = response.error.empty() ? "no answer" : response.error;
            deliver([error](QLApiProtocol& d) { d.apiRequestDidFailWithError(error); });
            return;
        }
        std::string body = response.body;
        deliver([body](QLApiProtocol& d) { reportReply(body, d); });
    });
    return true;
}

// ---------------------------------------------------------------------------------------
// ScreenshotApi

ScreenshotApi::ScreenshotApi(ScreenshotApiProtocol* delegate, UserDefaults* defaults)
    : delegate_(delegate), defaults_(defaults), api_(this, defaults) {}

// The delegate of api_ is this object, so it is detached before the members are torn down.
ScreenshotApi::~ScreenshotApi() { api_.setDelegate(nullptr); }

QLApi::Fields ScreenshotApi::screenshotFields(const std::string& user, const std::string& udid,
                                              const std::string& deviceModel, double zoomFactor, double offsetX,
                                              double offsetY) {
    return {{"user_id", user},
            {"udid", udid},
            {"device_model", deviceModel},
            {"zoom_factor", formatFixed4(zoomFactor)},
            {"offset_x", formatFixed4(offsetX)},
            {"offset_y", formatFixed4(offsetY)}};
}

void ScreenshotApi::uploadDesktopScreenshot(const std::vector<uint32_t>& pixels, int width, int height,
                                            const std::string& user, double zoomFactor, double offsetX,
                                            double offsetY) {
    std::string udid =
        defaults_ ? UUIDMigration::getApplicationUUID(*defaults_) : UUIDMigration::getApplicationUUID();
    QLApi::Fields fields = screenshotFields(user, udid, deviceModelName(), zoomFactor, offsetX, offsetY);
    std::vector<uint8_t> png = encodePng(pixels, width, height);
    if (png.empty()) {
        // Nothing to send: reported like any failure, never from inside this call.
        api_.failWithError(kMethod, "no picture");
        return;
    }
    // The result can be ignored: a field refused for a quote or line break comes back through
    // apiRequestDidFailWithError and ends in screenshotUploadFailed.
    api_.makeApiRequest(kMethod, png, kDataKey, fields);
}

void ScreenshotApi::apiRequestWasSuccessfulWithResponse(const nlohmann::json& response) {
    std::string id;
    auto it = response.find("img_id");
    // A number is turned into its text, 42 into "42"; dump would put quotes around a string, hence
    // the separate case. Without the member the upload still counts as done, with an empty id.
    if (it != response.end()) id = it->is_string() ? it->get<std::string>() : it->dump();
    if (delegate_) delegate_->uploadedScreenshotWithId(id);
}

void ScreenshotApi::apiRequestDidFinishWithErrorCode(int, const nlohmann::json*) {
    if (delegate_) delegate_->screenshotUploadFailed();
}

void ScreenshotApi::apiRequestDidFailWithError(const std::string&) {
    // No answer at all is a failed upload too, so the screen never waits for ever.
    if (delegate_) delegate_->screenshotUploadFailed();
}

// ---------------------------------------------------------------------------------------
// PNG

std::vector<uint8_t> encodePng(const std::vector<uint32_t>& pixels, int width, int height) {
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16)) return {};
    // The sizes are widened before multiplying, as 65536 times 65536 does not fit an int.
    if (pixels.size() != size_t(width) * size_t(height)) return {};
    // Each row: filter type 0, then R G B per pixel.
    const size_t rowBytes = 1 + size_t(width) * 3;
    // A picture 2 pixels wide and 3 high takes 7 bytes a row, 21 in all.
    std::vector<uint8_t> raw(rowBytes * size_t(height));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = raw.data() + size_t(y) * rowBytes;
        row[0] = 0;
        const uint32_t* src = pixels.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            // The offset of 1 skips the filter byte, so pixel 2 fills bytes 7 to 9. The top byte
            // of a pixel is ignored: 0xFF112233 gives 0x11, 0x22, 0x33.
            row[1 + 3 * x] = uint8_t(src[x] >> 16);
            row[2 + 3 * x] = uint8_t(src[x] >> 8);
            row[3 + 3 * x] = uint8_t(src[x]);
        }
    }
    // compressBound gives the worst case, so the output fits. compress2 then overwrites packedSize
    // with the length really used, and the buffer is cut to it.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6) != Z_OK) return {};
    packed.resize(packedSize);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    appendBE32(header, uint32_t(width));
    appendBE32(header, uint32_t(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, filters, no interlace
    // PNG requires IHDR first and IEND last; the packed rows go into a single IDAT between them.
    appendChunk(out, "IHDR", header);
    appendChunk(out, "IDAT", packed);
    appendChunk(out, "IEND", {});
    return out;
}

}  // namespace ql
