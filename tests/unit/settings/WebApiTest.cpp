// The web API client and the screenshot upload: the reply contract, the multipart form and
// its refusal of unsafe fields, the PNG, and uploads to a local HTTPS server whose
// certificate comes from a test authority: accepted, refused by the service, answered with
// a server error, never answered, and served with a certificate nobody vouches for. Every
// upload ends in exactly one report, and an upload object that went away reports nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/Device.h"
#include "catalogue/HttpsRequest.h"
#include "catalogue/QLApi.h"
#include "catalogue/QLCrypt.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/Command.h"
#include "support/TestDeadline.h"
#include "unit/catalogue/TestUtil.h"

// Requests are steered by two settings: the address under kApiURLKey in the defaults, whose first
// path part selects the server's answer, and the file of trusted certificates. A test sets both,
// starts a request, and turns the run loop until a recorder holds a report. The recorded strings
// are then compared as a whole list, so an extra report fails the test as much as a wrong one. The
// server's log shows the other side, namely which requests arrived and with what bytes. Reply
// parsing, form building and PNG encoding are also checked directly, without a server.
extern char** environ;

using namespace ql;
using namespace ql::test;
using json = nlohmann::json;

namespace {

// An HTTPS server on 127.0.0.1. Its certificate is signed by a test authority (`ca`), or
// signed by itself when `selfSigned`. Each POST is logged to `requests` as one JSON line
// {"path", "type", "body" (hex)} before it is answered; the first part of the path picks
// the answer: "ok" success with img_id 42, "refused" a service error, "broken" a server
// error page, "slow" success after a second, "hang" never an answer.
class ApiTestServer {
public:
    // File names start with `name`, so two servers can share one directory, and they share its
    // authority too. When a step fails the constructor does not throw but leaves the port at 0,
    // which is why tests assert port() > 0 before going on.
    ApiTestServer(const TempDir& dir, const std::string& name, bool selfSigned) {
        ca = dir.file("ca.pem");
        std::string caKey = dir.file("ca-key.pem");
        std::string cert = dir.file(name + "-cert.pem"), key = dir.file(name + "-key.pem");
        requests_ = dir.file(name + "-requests.jsonl");
        std::string portFile = dir.file(name + "-port");
        bool ok = true;
        // The authority is made by the first server in the directory and reused by later ones. A
        // new one here would overwrite ca.pem and break the match with certificates already
        // signed.
        if (!std::ifstream(ca))
            ok = succeeds("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Quenlo Test Authority' -keyout '" +
                     caKey + "' -out '" + ca + "' 2>/dev/null");
        if (ok && selfSigned) {
            // This certificate names the same host and address as a signed one, so a client that
            // turns it down does so over the issuer and not over a mismatched name.
            ok = succeeds("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                     "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null");
        } else if (ok) {
            // The temporary stream is closed at the end of this statement, so the extension file
            // is complete before openssl reads it.
            std::ofstream(dir.file("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
            ok = succeeds("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout '" + key + "' -out '" +
                     dir.file(name + ".csr") + "' 2>/dev/null") &&
                 succeeds("openssl x509 -req -days 1 -in '" + dir.file(name + ".csr") + "' -CA '" + ca + "' -CAkey '" +
                     caKey + "' -CAcreateserial -extfile '" + dir.file("san.ext") + "' -out '" + cert + "' 2>/dev/null");
        }
        std::string script = dir.file("api-server.py");
        // Each connection gets its own thread, so a "hang" request does not hold up the others.
        // The log entry is written and closed before any sleep, which lets a test wait for a
        // request to arrive while its answer is still pending. Binding to port 0 makes the system
        // pick a free port. That number is written to a temporary file and then renamed, so the
        // reader cannot see half of it.
        std::ofstream(script) << R"(import http.server, json, os, socketserver, ssl, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(sys.argv[4], "a") as f:
            f.write(json.dumps({"path": self.path, "type": self.headers.get("Content-Type", ""), "body": body.hex()}) + "\n")
        kind = self.path.split("/")[1]
        if kind == "hang":
            time.sleep(3600)
        if kind == "slow":
            time.sleep(1)
        status, answer = 200, b'{"success": true, "img_id": 42}'
        if kind == "refused":
            answer = b'{"success": false, "err_code": 5}'
        elif kind == "broken":
            status, answer = 500, b"<html><body>Internal Server Error</body></html>"
        self.send_response(status); self.send_header("Content-Length", str(len(answer))); self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = c.wrap_socket(s.socket, server_side=True)
open(sys.argv[3] + ".tmp", "w").write(str(s.server_address[1])); os.rename(sys.argv[3] + ".tmp", sys.argv[3])
s.serve_forever()
)";
        if (!ok) return;
        // The argument order is fixed by the script: sys.argv[1] is the certificate, [2] the key,
        // [3] the port file and [4] the request log.
        server_ = spawn({"python3", script, cert, key, portFile, requests_}, {}, dir.file(name + "-server.log"));
        // Python may start slowly on a loaded machine: wait while it is alive.
        waitFor(
            [&] {
                // While the file does not exist the read fails and port_ stays 0, so the wait
                // continues.
                std::ifstream(portFile) >> port_;
                return port_ != 0 || server_.ended();
            });
    }
    int port() const { return port_; }
    // The client appends its method name to this base, hence the closing slash: url("ok") with
    // method "probe" is requested as /ok/probe.
    std::string url(const std::string& kind) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + kind + "/";
    }
    // The log is read afresh on each call, so a test can poll it. A server that has logged nothing
    // has no file yet, which gives an empty list.
    std::vector<json> received() const {
        std::vector<json> out;
        std::ifstream in(requests_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }

    std::string ca;

private:
    std::string requests_;
    Child server_;
    int port_ = 0;
};

// Two digits make one byte, so "50004e" becomes 'P', a zero byte and 'N'. An odd last digit is
// dropped, and the test i + 1 < size also copes with an empty string, where size - 1 would wrap
// around.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Records every report of a request.
struct ApiRecorder : QLApiProtocol {
    std::vector<std::string> reports;
    json lastResponse;
    // Only an error report sets this, so it says nothing after a success.
    bool hadResponse = false;
    void apiRequestWasSuccessfulWithResponse(const json& r) override {
        reports.push_back("success");
        lastResponse = r;
    }
    void apiRequestDidFinishWithErrorCode(int code, const json* r) override {
        reports.push_back("error " + std::to_string(code));
        // The pointer is null when the reply held no JSON object. The object is copied because the
        // tests look at it after the call has returned.
        hadResponse = r != nullptr;
        if (r) lastResponse = *r;
    }
    // This is recorded differently from "error N" so that a test can tell a request that failed
    // outright from a reply that was judged. The message text is dropped.
    void apiRequestDidFailWithError(const std::string&) override { reports.push_back("failed"); }
};

// The options screen's side: it may release the upload object inside a report.
struct ScreenStandIn : ScreenshotApiProtocol {
    std::vector<std::string> reports;
    std::unique_ptr<ScreenshotApi> upload;
    void uploadedScreenshotWithId(const std::string& id) override {
        // The id is copied into the list before the reset, because the reset destroys the object
        // that is making this call and a reference into it would dangle.
        reports.push_back("uploaded " + id);
        upload.reset();
    }
    void screenshotUploadFailed() override {
        reports.push_back("failed");
        upload.reset();
    }
};

// Each pixel is 0xRRGGBB and depends on its position, so swapped rows, columns or channels show
// up. At x = 10, y = 3 red is 70, green 15 and blue 13, giving 0x460F0D. Red fits in 8 bits only
// up to x = 36 (252). The PNG test needs that, since it rebuilds pixels from three bytes, so its
// picture must not be wider than 37.
std::vector<uint32_t> testPicture(int w, int h) {
    std::vector<uint32_t> p(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = uint32_t((x * 7) << 16 | (y * 5) << 8 | ((x + y) & 0xFF));
    return p;
}

// The order of the members matters. They are destroyed in reverse, so an upload still held by
// `screen` goes before the defaults whose raw pointer it was given, and those go before the
// directory.
class WebApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        defaults = std::make_unique<UserDefaults>(dir.file("defaults.plist"));
    }
    // The trusted file is set outside the fixture and its path lies in this test's directory, so
    // it is replaced before that directory object is destroyed.
    void TearDown() override { setTrustedCertificates(""); }

    // Starts an upload of a 40 x 30 picture to `base`, released by the screen when it reports.
    void upload(const std::string& base, long timeout = QLApi::kDefaultTimeoutSeconds) {
        // The address has to be in the defaults before the request is made. Assigning
        // screen.upload below also destroys an upload left from an earlier call.
        defaults->setObject(QLApi::kApiURLKey, base);
        screen.upload = std::make_unique<ScreenshotApi>(&screen, defaults.get());
        screen.upload->api().setTimeoutSeconds(timeout);
        screen.upload->uploadDesktopScreenshot(testPicture(40, 30), 40, 30, "anna@example.com", 0.5, -12.25, 0);
    }
    // The comparison is >= and not ==, so surplus reports end the wait too and are caught by the
    // caller's check of the whole list.
    bool waitForReports(size_t n) {
        return test::runUntil([&] { return screen.reports.size() >= n; });
    }

    TempDir dir;
    std::unique_ptr<UserDefaults> defaults;
    ScreenStandIn screen;
};

}  // namespace

// A reply that is not a JSON object gives 999 and no response. An object counts as a success if
// its "success" value converts to true: "1" and " yes" do, while "0", null and an array do not.
// Otherwise err_code is converted to an int: missing gives 0, "12abc" gives 12, 7.9 gives 7, and
// 1e30 is held at the largest int, 2147483647.
TEST(WebApi, RepliesAreJudgedByTheContract) {
    struct Case {
        const char* body;
        const char* report;
        bool response;
    } cases[] = {
        {"   ", "error 999", false},
        {"\t \t", "error 999", false},
        {"", "error 999", false},
        {"\n", "error 999", false},  // not blank by the contract, and not JSON either
        {"[1, 2]", "error 999", false},
        {"\"success\"", "error 999", false},
        {"{\"success\": tru", "error 999", false},
        {"<html>Internal Server Error</html>", "error 999", false},
        {"{}", "error 0", true},
        {"{\"success\": true, \"img_id\": 42}", "success", true},
        {"{\"success\": false, \"err_code\": 5}", "error 5", true},
        {"{\"success\": \"1\"}", "success", true},
        {"{\"success\": \" yes\"}", "success", true},
        {"{\"success\": \"0\"}", "error 0", true},
        {"{\"success\": 0, \"err_code\": \"12abc\"}", "error 12", true},
        {"{\"success\": null, \"err_code\": 7.9}", "error 7", true},
        {"{\"success\": [true], \"err_code\": 1e30}", "error 2147483647", true},
    };
    for (const auto& c : cases) {
        ApiRecorder r;
        // This reports from inside the call, so no run loop has to turn before the check.
        QLApi::reportReply(c.body, r);
        ASSERT_EQ(r.reports.size(), 1u) << c.body;
        EXPECT_EQ(r.reports[0], c.report) << c.body;
        if (r.reports[0] != "success") {
            EXPECT_EQ(r.hadResponse, c.response) << c.body;
        }
    }
    EXPECT_TRUE(QLApi::isEmptyString(" \t "));
    EXPECT_FALSE(QLApi::isEmptyString(" \n"));
}

TEST(WebApi, TheFormHoldsTheFieldsInOrderThenTheFile) {
    std::string body;
    ASSERT_TRUE(QLApi::multipartBody({'P', 0, 'N'}, "image_data", {{"user_id", "anna"}, {"zoom_factor", "0.5000"}}, body));
    const std::string b = QLApi::kBoundary;
    // The comparison is byte for byte: a plain field's name is followed by a semicolon, the file's
    // header line ends without one, and the last boundary has two extra dashes. The data holds a
    // zero byte, so its string is built with an explicit length of 3; a plain literal would stop
    // after the P.
    EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"user_id\";\r\n\r\nanna\r\n" +
                        "--" + b + "\r\nContent-Disposition: form-data; name=\"zoom_factor\";\r\n\r\n0.5000\r\n" +
                        "--" + b + "\r\nContent-Disposition: form-data; name=\"image_data\"; filename=\"image_data\"\r\n" +
                        "Content-Type: application/octet-stream\r\n\r\n" + std::string("P\0N", 3) + "\r\n--" + b + "--\r\n");

    // Numbers are sent as text with four decimals, so -12.25 becomes "-12.2500" and 0 becomes
    // "0.0000".
    auto fields = ScreenshotApi::screenshotFields("anna", "UDID", "PC", 0.5, -12.25, 0);
    QLApi::Fields expected = {{"user_id", "anna"},       {"udid", "UDID"},          {"device_model", "PC"},
                              {"zoom_factor", "0.5000"}, {"offset_x", "-12.2500"}, {"offset_y", "0.0000"}};
    EXPECT_EQ(fields, expected);
}

// Carriage return, line feed, double quote and zero byte are tried in values, and some of them in
// field names and the data key. The first case shows the danger: its value closes the field and
// opens a part named "x" of its own.
TEST_F(WebApiTest, UnsafeFieldsAreRefusedAndReportedLater) {
    struct Case {
        QLApi::Fields fields;
        std::string dataKey;
    } cases[] = {
        {{{"user_id", "anna\r\n--" + std::string(QLApi::kBoundary) + "\r\nContent-Disposition: form-data; name=\"x\""}}, "image_data"},
        {{{"user_id", "anna\nbob"}}, "image_data"},
        {{{"user_id", "anna\rbob"}}, "image_data"},
        {{{"user\"id", "anna"}}, "image_data"},
        {{{"user_id", "say \"hi\""}}, "image_data"},
        {{{"user_id", std::string("a\0b", 3)}}, "image_data"},
        {{{"user_id", "anna"}}, "image\"; filename=\"x"},
        {{{"user_id\r\n", "anna"}}, "image_data"},
    };
    // Nothing may go out: the address is a server that would log it.
    ApiTestServer server(dir, "unsafe", false);
    ASSERT_GT(server.port(), 0);
    setTrustedCertificates(server.ca);
    defaults->setObject(QLApi::kApiURLKey, server.url("ok"));
    for (const auto& c : cases) {
        std::string body;
        EXPECT_FALSE(QLApi::multipartBody({1, 2}, c.dataKey, c.fields, body));
        ApiRecorder r;
        QLApi api(&r, defaults.get());
        // The refusal is told twice, by the false result at once and by a "failed" report once the
        // loop turns. A caller therefore must not treat false as the end of the matter, and can
        // finish its own setup before the report comes.
        EXPECT_FALSE(api.makeApiRequest("uploaddesktopimg", {1, 2}, c.dataKey, c.fields));
        EXPECT_TRUE(r.reports.empty()) << "reported from inside the call";
        ASSERT_TRUE(test::runUntil([&] { return !r.reports.empty(); }));
        EXPECT_EQ(r.reports, std::vector<std::string>{"failed"});
    }
    // The screenshot upload with a user name that would break the form fails like any.
    screen.upload = std::make_unique<ScreenshotApi>(&screen, defaults.get());
    // The picture is valid, so the user name alone causes the failure. This call returns nothing
    // the test could check, which leaves the screen's report as the only sign.
    screen.upload->uploadDesktopScreenshot(testPicture(4, 4), 4, 4, "anna\r\nx", 1, 0, 0);
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(screen.reports, std::vector<std::string>{"failed"});
    // A request that did go out would have been logged before this one is answered.
    ApiRecorder r;
    QLApi api(&r, defaults.get());
    // No data and no fields still make a valid form, so this request goes out and leaves the one
    // log entry expected below.
    ASSERT_TRUE(api.makeApiRequest("probe", {}, "image_data", {}));
    ASSERT_TRUE(test::runUntil([&] { return !r.reports.empty(); }));
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0]["path"], "/ok/probe");
}

TEST(WebApi, ThePngHoldsThePictureExactly) {
    const int w = 37, h = 11;
    auto pixels = testPicture(w, h);
    auto png = encodePng(pixels, w, h);
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 for the length, 4 for the
    // type, 13 of data and 4 for the CRC. The fixed offsets read below rely on them.
    ASSERT_GT(png.size(), 33u);
    const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_TRUE(std::equal(signature, signature + 8, png.begin()));
    // PNG stores numbers with the high byte first, so 0, 0, 0, 37 reads as 37. The bytes are
    // widened before the shift because a byte promoted to int could overflow when shifted by 24.
    auto be32 = [&](size_t at) {
        return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    // Walk the chunks, checking each CRC, and collect the image data.
    std::vector<uint8_t> idat;
    size_t at = 8;
    std::vector<std::string> chunks;
    // A chunk takes 12 bytes besides its data, for length, type and CRC. The assertion on len
    // comes before anything uses it, so a wrong length cannot lead to reads past the end.
    while (at + 12 <= png.size()) {
        uint32_t len = be32(at);
        ASSERT_LE(at + 12 + len, png.size());
        std::string type(png.begin() + long(at) + 4, png.begin() + long(at) + 8);
        chunks.push_back(type);
        // The CRC covers the type and the data but not the length, so it starts at at + 4 and runs
        // for len + 4 bytes.
        EXPECT_EQ(be32(at + 8 + len), uint32_t(crc32(0, png.data() + at + 4, uInt(len + 4)))) << type;
        if (type == "IHDR") {
            EXPECT_EQ(be32(at + 8), uint32_t(w));
            EXPECT_EQ(be32(at + 12), uint32_t(h));
            EXPECT_EQ(png[at + 16], 8);  // bits
            EXPECT_EQ(png[at + 17], 2);  // RGB
        }
        // The IDAT chunks of a PNG form one zlib stream, so their data is joined before it is
        // unpacked.
        if (type == "IDAT") idat.insert(idat.end(), png.begin() + long(at) + 8, png.begin() + long(at) + 8 + len);
        at += 12 + len;
    }
    // Ending exactly at the size means there are no stray bytes after the last chunk.
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Each row is one filter byte and three bytes per pixel, here 1 + 3 * 37 = 112, so 11 rows
    // make 1232 bytes.
    std::vector<uint8_t> raw(size_t(h) * (1 + 3 * w));
    // uncompress reads this as the room available and overwrites it with the bytes produced, so
    // the later comparison catches a stream that is too short.
    uLongf rawSize = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), uLong(idat.size())), Z_OK);
    ASSERT_EQ(rawSize, raw.size());
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = raw.data() + size_t(y) * (1 + 3 * w);
        // Filter type 0 leaves the row unchanged. With any other type the bytes would be
        // differences and could not be compared with the pixels directly.
        ASSERT_EQ(row[0], 0);
        for (int x = 0; x < w; ++x) {
            uint32_t p = uint32_t(row[1 + 3 * x]) << 16 | uint32_t(row[2 + 3 * x]) << 8 | row[3 + 3 * x];
            ASSERT_EQ(p, pixels[size_t(y) * w + x]) << x << "," << y;
        }
    }
    // The picture has 37 * 11 = 407 pixels while these sizes ask for 444. The encoder answers such
    // a mismatch, and a picture of no size, with an empty result.
    EXPECT_TRUE(encodePng(pixels, w, h + 1).empty());
    EXPECT_TRUE(encodePng({}, 0, 0).empty());
}

TEST_F(WebApiTest, AnAcceptedUploadReportsTheImageId) {
    ApiTestServer server(dir, "main", false);
    ASSERT_GT(server.port(), 0);
    setTrustedCertificates(server.ca);
    upload(server.url("ok"));
    ASSERT_TRUE(waitForReports(1));
    // The server sends img_id as the number 42, and the screen receives it as text.
    EXPECT_EQ(screen.reports, std::vector<std::string>{"uploaded 42"});
    EXPECT_FALSE(screen.upload) << "the screen released the upload inside the report";

    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["path"], "/ok/uploaddesktopimg");
    EXPECT_EQ(got[0]["type"], std::string("multipart/form-data; boundary=") + QLApi::kBoundary);
    std::string body = unhex(got[0]["body"]);
    std::string expected;
    // The expected form is rebuilt from the same inputs, which works only because
    // getApplicationUUID gives the same value again for the same defaults.
    ASSERT_TRUE(QLApi::multipartBody(encodePng(testPicture(40, 30), 40, 30), "image_data",
                                     ScreenshotApi::screenshotFields("anna@example.com",
                                                                     UUIDMigration::getApplicationUUID(*defaults),
                                                                     deviceModelName(), 0.5, -12.25, 0),
                                     expected));
    EXPECT_EQ(body, expected);
    // These two searches do not go through multipartBody, so they would notice a fault that the
    // sent and the rebuilt form had in common.
    EXPECT_NE(body.find("name=\"offset_x\";\r\n\r\n-12.2500\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"udid\";\r\n\r\n" + UUIDMigration::getApplicationUUID(*defaults) + "\r\n"),
              std::string::npos);
}

TEST_F(WebApiTest, RefusalsErrorsSilenceAndUntrustedServersAllFailTheUpload) {
    ApiTestServer server(dir, "main", false);
    ApiTestServer impostor(dir, "impostor", true);
    ASSERT_GT(server.port(), 0);
    ASSERT_GT(impostor.port(), 0);
    // Only the shared authority is trusted. The impostor's certificate sits in the same directory
    // but was not signed by it.
    setTrustedCertificates(server.ca);
    struct Case {
        std::string base;
        long timeout;
        const char* what;
    } cases[] = {
        {server.url("refused"), QLApi::kDefaultTimeoutSeconds, "the service's error code"},
        {server.url("broken"), QLApi::kDefaultTimeoutSeconds, "a server error page"},
        {server.url("hang"), 2, "a server that never answers"},
        {impostor.url("ok"), QLApi::kDefaultTimeoutSeconds, "a certificate the authority did not sign"},
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/ok/", QLApi::kDefaultTimeoutSeconds, "plain HTTP"},
    };
    for (const auto& c : cases) {
        // Without this the previous case's report would satisfy the wait at once, and the new
        // upload would go unchecked.
        screen.reports.clear();
        upload(c.base, c.timeout);
        ASSERT_TRUE(waitForReports(1)) << c.what;
        EXPECT_EQ(screen.reports, std::vector<std::string>{"failed"}) << c.what;
    }
    // The log is written before the server answers or sleeps, so "hang" counts although it timed
    // out. The plain HTTP case uses this server's port too but leaves no entry.
    EXPECT_EQ(server.received().size(), 3u) << "refused, broken and hang reached the server";
    EXPECT_TRUE(impostor.received().empty());
}

TEST_F(WebApiTest, ASecondRequestCancelsTheFirstAndAGoneUploadStaysSilent) {
    ApiTestServer server(dir, "main", false);
    ASSERT_GT(server.port(), 0);
    setTrustedCertificates(server.ca);

    // A request object asked again: only the second request reports.
    ApiRecorder r;
    defaults->setObject(QLApi::kApiURLKey, server.url("hang"));
    QLApi api(&r, defaults.get());
    ASSERT_TRUE(api.makeApiRequest("first", {1}, "image_data", {}));
    // Waiting for the log entry makes sure the first request is really under way, so the second
    // one cancels a live exchange and not one still to be sent.
    ASSERT_TRUE(test::runUntil([&] { return server.received().size() == 1; }));
    defaults->setObject(QLApi::kApiURLKey, server.url("slow"));
    ASSERT_TRUE(api.makeApiRequest("second", {2}, "image_data", {}));
    EXPECT_EQ(api.apiMethod(), "second");
    ASSERT_TRUE(test::runUntil([&] { return !r.reports.empty(); }));
    // The list holds one success, so the cancelled request was not reported as a failure either.
    EXPECT_EQ(r.reports, std::vector<std::string>{"success"});
    EXPECT_FALSE(api.isLoading());

    // An upload released while its answer is on the way: its screen hears nothing, while
    // a later upload's screen hears its own answer.
    upload(server.url("slow"));
    // The log now holds "first", "second" and this upload. Its answer is due about a second after
    // the entry was written, so the reset below comes while it is outstanding.
    ASSERT_TRUE(test::runUntil([&] { return server.received().size() == 3; }));
    screen.upload.reset();
    ScreenStandIn later;
    later.upload = std::make_unique<ScreenshotApi>(&later, defaults.get());
    // The defaults still point at "slow", so this answer is also delayed by a second. It was asked
    // for after the released upload, which gives a stray report from that one time to show itself.
    later.upload->uploadDesktopScreenshot(testPicture(2, 2), 2, 2, "anna", 1, 0, 0);
    ASSERT_TRUE(test::runUntil([&] { return !later.reports.empty(); }));
    EXPECT_EQ(later.reports, std::vector<std::string>{"uploaded 42"});
    // The condition never becomes true, so the loop runs for the full half second and a late
    // report to the first screen would still be caught.
    RunLoop::main().runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(screen.reports.empty());
}
