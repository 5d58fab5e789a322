// A TLS listener on 127.0.0.1 standing in for an RD gateway (RDG over HTTP, NTLM in the
// Authorization header), which records what arrives: every connection, and every request's
// first line with the NTLM token of its Authorization header. A request that carries an
// NTLM NEGOTIATE is answered with 401 and a CHALLENGE of its own (a fixed server
// challenge); any other request with a plain 401, after which the connection is closed.
// A connection waits for the client as long as the client keeps it open (the client may be
// waiting for its user's answer about the certificate). An unreadable
// CHALLENGE (its target information said to lie beyond its end) stands for a hostile one.
// Other ways of answering stand for hostile or broken gateways (Behaviour): one that
// accepts the connection and says nothing, one that answers it with bytes that are no TLS,
// one that completes the TLS handshake and then says nothing, or answers the request with
// bytes that are no HTTP, or with a header line that never ends (sent as fast as it is
// taken, or one byte every 20 ms). Each keeps the connection open, sending or silent, until
// the client closes it (or the stand-in ends).
//
// ntlmMessageType() and checkAuthenticate() tell what a token is: an NTLM message whose
// every field lies inside it and that ends where its last field ends, and, for an
// AUTHENTICATE, whether its NTLMv2 response was made from a given password.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winpr/ntlm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Command.h"

namespace ql::test {

using NtlmBytes = std::vector<uint8_t>;

inline uint16_t le16(const NtlmBytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline uint32_t le32(const NtlmBytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// 1, 2 or 3 for an NTLM NEGOTIATE, CHALLENGE or AUTHENTICATE; 0 for anything else.
inline int ntlmMessageType(const NtlmBytes& m) {
    static const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    if (m.size() < 12 || !std::equal(kSignature, kSignature + 8, m.begin())) return 0;
    uint32_t type = le32(m, 8);
    return type >= 1 && type <= 3 ? int(type) : 0;
}

// What an AUTHENTICATE holds, once it proved well-formed.
struct NtlmAuthenticate {
    bool wellFormed = false;
    std::string why;          // what is wrong with it, when it is not
    std::u16string user, domain;
    NtlmBytes ntResponse;     // NTProofStr, then the client's blob
};

// Reads an AUTHENTICATE: each of its six fields (length, room, offset) inside the message,
// the payload after the fixed part, and the message ending where its last field ends.
inline NtlmAuthenticate readAuthenticate(const NtlmBytes& m) {
    NtlmAuthenticate a;
    if (ntlmMessageType(m) != 3) {
        a.why = "no NTLM AUTHENTICATE";
        return a;
    }
    if (m.size() < 64) {
        a.why = "shorter than an AUTHENTICATE's fixed part";
        return a;
    }
    size_t end = 64;
    struct Field {
        size_t offset, length;
    } fields[6];
    for (int i = 0; i < 6; ++i) {
        size_t at = 12 + size_t(i) * 8;
        fields[i] = {le32(m, at + 4), le16(m, at)};
        if (fields[i].length == 0) continue;
        if (fields[i].offset < 64 || fields[i].offset + fields[i].length > m.size()) {
            a.why = "field " + std::to_string(i) + " lies outside the message";
            return a;
        }
        end = std::max(end, fields[i].offset + fields[i].length);
    }
    if (end != m.size()) {
        a.why = std::to_string(m.size() - end) + " bytes after the last field";
        return a;
    }
    auto text = [&](const Field& f) {
        std::u16string out;
        for (size_t i = 0; i + 1 < f.length; i += 2) out.push_back(char16_t(le16(m, f.offset + i)));
        return out;
    };
    a.domain = text(fields[2]);
    a.user = text(fields[3]);
    a.ntResponse.assign(m.begin() + long(fields[1].offset), m.begin() + long(fields[1].offset + fields[1].length));
    if (a.ntResponse.size() <= 24) {
        a.why = "no NTLMv2 response";
        return a;
    }
    a.wellFormed = true;
    return a;
}

inline std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Whether the AUTHENTICATE's NTLMv2 response answers `serverChallenge` with `password`
// for the user and domain it names (NTProofStr = HMAC-MD5(NTOWFv2, challenge + blob)).
inline bool madeFromPassword(const NtlmAuthenticate& a, const std::string& password, const uint8_t serverChallenge[8]) {
    if (!a.wellFormed) return false;
    std::u16string pw = utf16(password), user = a.user, domain = a.domain;
    uint8_t key[16] = {};
    if (!NTOWFv2W(reinterpret_cast<LPWSTR>(pw.data()), UINT32(pw.size() * 2), reinterpret_cast<LPWSTR>(user.data()),
                  UINT32(user.size() * 2), reinterpret_cast<LPWSTR>(domain.data()), UINT32(domain.size() * 2), key))
        return false;
    NtlmBytes data(serverChallenge, serverChallenge + 8);
    data.insert(data.end(), a.ntResponse.begin() + 16, a.ntResponse.end());
    uint8_t proof[EVP_MAX_MD_SIZE];
    unsigned int proofLength = 0;
    if (!HMAC(EVP_md5(), key, sizeof key, data.data(), data.size(), proof, &proofLength) || proofLength != 16)
        return false;
    return std::equal(proof, proof + 16, a.ntResponse.begin());
}

class RdgGatewayStandIn {
public:
    static constexpr uint8_t kServerChallenge[8] = {0x51, 0x75, 0x65, 0x6e, 0x6c, 0x6f, 0x21, 0x07};

    struct Request {
        std::string line;      // the request line
        std::string scheme;    // of the Authorization header ("" without one)
        std::string token64;   // its parameter, as sent
        NtlmBytes token;       // decoded (empty when it is no base64)
    };

    enum class Challenge { Readable, Unreadable };
    enum class Behaviour { SignIn, Silent, NotTls, SilentAfterTls, NotHttp, EndlessHeader, TrickledHeader };

    explicit RdgGatewayStandIn(Challenge kind = Challenge::Readable) : RdgGatewayStandIn(kind, Behaviour::SignIn) {}
    explicit RdgGatewayStandIn(Behaviour behaviour) : RdgGatewayStandIn(Challenge::Readable, behaviour) {}
    RdgGatewayStandIn(Challenge kind, Behaviour behaviour) : kind_(kind), behaviour_(behaviour) {
        char tmpl[] = "/tmp/rdg-stand-in-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir_ + "/key.pem' -out '" + dir_ +
                          "/cert.pem' -days 2 -subj /CN=rdg-stand-in >/dev/null 2>&1";
        if (!succeeds(cmd)) return;
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, (dir_ + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (dir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RdgGatewayStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
        if (ctx_) SSL_CTX_free(ctx_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    uint16_t port() const { return port_; }
    std::string certificatePath() const { return dir_ + "/cert.pem"; }
    // Connections accepted (TCP), and of those, the ones that have ended.
    int connections() const { return connections_.load(); }
    int connectionsEnded() const { return ended_.load(); }
    // What the hostile answers have sent so far (bytes).
    uint64_t bytesSent() const { return sent_.load(); }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return requests_;
    }

private:
    static std::string base64(const NtlmBytes& b) {
        std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
        out.resize(size_t(std::max(n, 0)));
        return out;
    }
    static NtlmBytes unbase64(const std::string& s) {
        if (s.empty() || s.size() % 4) return {};
        NtlmBytes out(s.size() / 4 * 3);
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
        if (n < 0) return {};
        size_t pad = size_t(std::count(s.end() - 2, s.end(), '='));
        out.resize(size_t(n) - pad);
        return out;
    }
    // The CHALLENGE: the client's flags with the target information, a fixed challenge,
    // and the usual names and a time stamp.
    static NtlmBytes challenge(uint32_t clientFlags, Challenge kind) {
        auto put16 = [](NtlmBytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
        auto put32 = [&](NtlmBytes& b, uint32_t v) { put16(b, uint16_t(v)), put16(b, uint16_t(v >> 16)); };
        auto name = [](const std::string& n) {
            NtlmBytes b;
            for (char c : n) b.push_back(uint8_t(c)), b.push_back(0);
            return b;
        };
        NtlmBytes target = name("RDG");
        NtlmBytes info;
        auto pair = [&](uint16_t id, const NtlmBytes& v) {
            put16(info, id);
            put16(info, uint16_t(v.size()));
            info.insert(info.end(), v.begin(), v.end());
        };
        pair(2, name("RDG"));
        pair(1, name("GATEWAY"));
        pair(4, name("rdg.test"));
        pair(3, name("gateway.rdg.test"));
        NtlmBytes stamp(8, 0);
        stamp[7] = 0x01;  // some time in the 21st century; any will do
        pair(7, stamp);
        pair(0, {});
        const uint32_t flags = clientFlags | 0x00800000 /* target info */ | 0x02000000 /* version */ |
                               0x00020000 /* target type server */;
        NtlmBytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
        put32(m, 2);
        const uint32_t targetAt = 56, infoAt = targetAt + uint32_t(target.size());
        put16(m, uint16_t(target.size())), put16(m, uint16_t(target.size())), put32(m, targetAt);
        put32(m, flags);
        m.insert(m.end(), kServerChallenge, kServerChallenge + 8);
        m.insert(m.end(), 8, 0);
        put16(m, uint16_t(info.size())), put16(m, uint16_t(info.size()));
        put32(m, kind == Challenge::Readable ? infoAt : infoAt + 4096);
        m.insert(m.end(), {10, 0, 0x63, 0x45, 0, 0, 0, 15});  // version 10.0.17763, NTLM 15
        m.insert(m.end(), target.begin(), target.end());
        m.insert(m.end(), info.begin(), info.end());
        return m;
    }

    // Whether an SSL call that returned `r` on the connection (whose reads time out every
    // 0.2 s) is to be made again: it waited for the client, who has not closed the
    // connection, and the stand-in goes on.
    bool again(SSL* ssl, int r) const {
        const int e = SSL_get_error(ssl, r);
        return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !stop_;
    }
    bool readByte(SSL* ssl, char& c) {
        for (;;) {
            const int r = SSL_read(ssl, &c, 1);
            if (r == 1) return true;
            if (!again(ssl, r)) return false;
        }
    }

    // Reads one request's head (and a body its Content-Length announces); false when the
    // connection ended.
    bool readRequest(SSL* ssl, std::string& head) {
        head.clear();
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (head.size() > 65536 || !readByte(ssl, c)) return false;
            head.push_back(c);
        }
        std::string lower = head;
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) {
            long body = std::strtol(lower.c_str() + at + 17, nullptr, 10);
            for (long i = 0; i < body && i < 65536; ++i)
                if (!readByte(ssl, c)) return false;
        }
        return true;
    }

    void record(const std::string& head, Request& r) {
        r.line = head.substr(0, head.find("\r\n"));
        std::string lower = head;
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("\r\nauthorization:");
        if (at != std::string::npos) {
            size_t from = at + 16, to = head.find("\r\n", from);
            std::string value = head.substr(from, to - from);
            value.erase(0, value.find_first_not_of(' '));
            auto space = value.find(' ');
            r.scheme = value.substr(0, space);
            r.token64 = space == std::string::npos ? "" : value.substr(space + 1);
            r.token = unbase64(r.token64);
        }
        std::lock_guard<std::mutex> l(m_);
        requests_.push_back(r);
    }

    // Until the client closes the connection, or the stand-in ends.
    void holdUntilClosed(int fd) {
        char b[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    // Writes `bytes` (a TLS record's worth at most) on the non-blocking connection, waiting
    // while the client does not take them; false once the client has closed its side (or
    // is gone) or the stand-in ends.
    bool writeAll(SSL* ssl, int fd, const std::string& bytes) {
        while (!stop_) {
            pollfd closed{fd, POLLRDHUP, 0};
            if (::poll(&closed, 1, 0) > 0 && (closed.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
            int n = SSL_write(ssl, bytes.data(), int(bytes.size()));
            if (n > 0) {
                sent_ += uint64_t(n);
                return true;
            }
            int e = SSL_get_error(ssl, n);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
            pollfd p{fd, short(POLLRDHUP | (e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN)), 0};
            ::poll(&p, 1, 100);
        }
        return false;
    }

    // The answer of a hostile gateway to the request it has read.
    void answerHostile(SSL* ssl, int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        switch (behaviour_) {
            case Behaviour::NotHttp:
                writeAll(ssl, fd, "garbage that is no HTTP\r\n\r\n");
                break;
            case Behaviour::EndlessHeader: {
                // (As much as the client takes, up to 64 MiB.)
                writeAll(ssl, fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM ");
                const std::string chunk(16384, 'A');
                while (sent_ < (uint64_t(64) << 20) && writeAll(ssl, fd, chunk)) {
                }
                break;
            }
            case Behaviour::TrickledHeader:
                writeAll(ssl, fd, "HTTP/1.1 401 Unauthorized\r\nX-Slow: ");
                while (writeAll(ssl, fd, "A"))
                    for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                break;
            default: break;
        }
        holdUntilClosed(fd);
    }

    void serveConnection(int fd) {
        if (behaviour_ == Behaviour::Silent || behaviour_ == Behaviour::NotTls) {
            if (behaviour_ == Behaviour::NotTls) {
                const char garbage[] = "SSH-2.0-this is no TLS\r\n";
                if (::send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL) > 0) sent_ += sizeof garbage - 1;
            }
            holdUntilClosed(fd);
            ::close(fd);
            ++ended_;
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int accepted;
        do {
            accepted = SSL_accept(ssl);
        } while (accepted != 1 && again(ssl, accepted));
        if (accepted == 1) {
            std::string head;
            while (!stop_ && readRequest(ssl, head)) {
                Request r;
                record(head, r);
                if (behaviour_ != Behaviour::SignIn) {
                    answerHostile(ssl, fd);
                    break;
                }
                std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n";
                const bool negotiate = ntlmMessageType(r.token) == 1 && r.token.size() >= 16;
                if (negotiate) answer += "WWW-Authenticate: NTLM " + base64(challenge(le32(r.token, 12), kind_)) + "\r\n";
                answer += negotiate ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
                SSL_write(ssl, answer.data(), int(answer.size()));
                if (!negotiate) break;
            }
        }
        SSL_free(ssl);
        ::close(fd);
        ++ended_;
    }

    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            serveConnection(fd);
        }
    }

    Challenge kind_;
    Behaviour behaviour_;
    std::atomic<uint64_t> sent_{0};
    std::string dir_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, ended_{0};
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<Request> requests_;
};

}  // namespace ql::test
