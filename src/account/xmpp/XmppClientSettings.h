// What one sign-in needs: who, with what password, which resource, which server and how.
#pragma once

#include <string>

#include "account/xmpp/XmppEngine.h"

namespace ql::buzz {

struct SocketAddress {
    std::string host;
    int port = 0;
};

class XmppClientSettings {
public:
    const std::string& user() const { return user_; }
    const std::string& host() const { return host_; }  // the XMPP domain
    const std::string& pass() const { return pass_; }
    const std::string& resource() const { return resource_; }
    const SocketAddress& server() const { return server_; }
    TlsOptions use_tls() const { return useTls_; }
    // When not empty, the name the server certificate must carry (else the domain for
    // STARTTLS, the server host for TLS from the first byte).
    const std::string& tls_server_domain() const { return tlsServerDomain_; }
    // A PEM file of trusted certificate authorities; empty: the system trust store.
    const std::string& ca_file() const { return caFile_; }
    const std::string& lang() const { return lang_; }
    // How long the whole sign-in (connect, TLS, authentication, binding) may take before
    // it ends with a network time-out; 0: no bound. A server that accepts the connection
    // and then says nothing would otherwise keep the account signing in for ever.
    unsigned login_timeout_ms() const { return loginTimeoutMs_; }

    void set_user(const std::string& v) { user_ = v; }
    void set_host(const std::string& v) { host_ = v; }
    void set_pass(const std::string& v) { pass_ = v; }
    void set_resource(const std::string& v) { resource_ = v; }
    void set_server(const SocketAddress& v) { server_ = v; }
    void set_use_tls(TlsOptions v) { useTls_ = v; }
    void set_tls_server_domain(const std::string& v) { tlsServerDomain_ = v; }
    void set_ca_file(const std::string& v) { caFile_ = v; }
    void set_lang(const std::string& v) { lang_ = v; }
    void set_login_timeout_ms(unsigned v) { loginTimeoutMs_ = v; }

private:
    std::string user_, host_, pass_, resource_;
    SocketAddress server_;
    TlsOptions useTls_ = TLS_ENABLED;
    std::string tlsServerDomain_;
    std::string caFile_;
    std::string lang_ = "en";
    unsigned loginTimeoutMs_ = 60000;
};

}  // namespace ql::buzz
