// A throwaway HTTPS server on 127.0.0.1 with a self-signed certificate, for the tests of the
// maker's web services. A GET is answered "5901" (the code lookup's port); a POST is written
// to the file `requests` as one JSON line {"path", "body"} and answered
// "user-details-updated" on /updateUserDetails (the reporting service's acknowledgement),
// "ok" on any other path.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/catalogue/TestUtil.h"

extern char** environ;

namespace ql::test {

class HttpsTestServer {
public:
    explicit HttpsTestServer(const TempDir& dir) {
        cert = dir.file("cert.pem");
        requests = dir.file("requests.jsonl");
        std::string key = dir.file("key.pem"), portFile = dir.file("port");
        ok_ = run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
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
        std::string script = dir.file("server.py");
        const char* argv[] = {"python3", script.c_str(), cert.c_str(), key.c_str(), portFile.c_str(), requests.c_str(), nullptr};
        ok_ = posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
        // A loaded machine can take many seconds to start python: wait for the port file as
        // long as the server is alive, up to a generous bound.
        for (int i = 0; ok_ && i < 1200 && port_ == 0; ++i) {
            std::ifstream in(portFile);
            in >> port_;
            if (port_) break;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~HttpsTestServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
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
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace ql::test
