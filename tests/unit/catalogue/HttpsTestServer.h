// A throwaway HTTPS server on 127.0.0.1 with a self-signed certificate, for the tests of the
// maker's web services. A GET is answered "5901" (the code lookup's port); a POST is written
// to the file `requests` as one JSON line {"path", "body"} and answered
// "user-details-updated" on /updateUserDetails (the reporting service's acknowledgement),
// "ok" on any other path.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "unit/catalogue/TestUtil.h"

namespace ql::test {

class HttpsTestServer {
public:
    explicit HttpsTestServer(const TempDir& dir) {
        cert = dir.file("cert.pem");
        requests = dir.file("requests.jsonl");
        std::string key = dir.file("key.pem"), portFile = dir.file("port");
        ok_ = succeeds("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                  "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null");
        std::ofstream(dir.file("server.py")) << R"(import http.server, json, os, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"5901")
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        with open(sys.argv[4], "a") as f:
            f.write(json.dumps({"path": self.path, "body": body, "type": self.headers.get("Content-Type", "")}) + "\n")
        answer = b"user-details-updated" if self.path == "/updateUserDetails" else b"ok"
        self.send_response(200); self.send_header("Content-Length", str(len(answer))); self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = c.wrap_socket(s.socket, server_side=True)
open(sys.argv[3] + ".tmp", "w").write(str(s.server_address[1])); os.rename(sys.argv[3] + ".tmp", sys.argv[3])
s.serve_forever()
)";
        if (!ok_) return;
        server_ = spawn({"python3", dir.file("server.py"), cert, key, portFile, requests}, {}, dir.file("server.log"));
        // A loaded machine can take many seconds to start python: wait for the port file as
        // long as the server is alive, up to a generous bound.
        waitFor(
            [&] {
                std::ifstream(portFile) >> port_;
                return port_ != 0 || server_.ended();
            });
    }
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The POSTs received so far, one JSON text per request.
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        std::ifstream in(requests);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }

    std::string cert;
    std::string requests;

private:
    bool ok_ = false;
    Child server_;
    int port_ = 0;
};

}  // namespace ql::test
