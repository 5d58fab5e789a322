// States, errors and options of an XMPP client connection, and the handler levels at
// which tasks receive incoming stanzas.
#pragma once

namespace ql::buzz {

struct XmppEngine {
    enum State {
        STATE_NONE = 0,
        STATE_START = 1,    // connecting
        STATE_OPENING = 2,  // stream negotiation and sign-in
        STATE_OPEN = 3,     // signed in, resource bound
        STATE_CLOSED = 4,
    };
    enum Error {
        ERROR_NONE = 0,
        ERROR_XML = 1,               // malformed or over-large XML from the server
        ERROR_STREAM = 2,            // the server sent a stream error
        ERROR_VERSION = 3,           // the server does not speak XMPP 1.0
        ERROR_UNAUTHORIZED = 4,      // the credentials were refused
        ERROR_TLS = 5,               // TLS could not be set up: not offered, refused, or the
                                     // certificate did not verify
        ERROR_AUTH = 6,              // no usable authentication mechanism
        ERROR_BIND = 7,              // resource binding or session failed
        ERROR_CONNECTION_CLOSED = 8, // the connection closed
        ERROR_DOCUMENT_CLOSED = 9,   // the server ended the stream
        ERROR_SOCKET = 10,           // the connection could not be made
        ERROR_NETWORK_TIMEOUT = 11,  // the connection timed out
        ERROR_MISSING_USERNAME = 12, // no user name (or domain) was given
    };
};

// The account engine's error codes, made from the client's: credentials refused 13,
// network time-out 14, connection closed or socket error 17, stream ended by the server
// 18; every other client code passes unchanged.
enum EngineError {
    ENGINE_ERROR_NONE = 0,
    ENGINE_ERROR_UNAUTHORIZED = 13,
    ENGINE_ERROR_NETWORK_TIMEOUT = 14,
    ENGINE_ERROR_PING_TIMEOUT = 15,
    ENGINE_ERROR_CONNECTION_CLOSED = 17,
    ENGINE_ERROR_DOCUMENT_CLOSED = 18,
};
inline int MapXmppError(int clientError) {
    switch (clientError) {
        case XmppEngine::ERROR_UNAUTHORIZED: return ENGINE_ERROR_UNAUTHORIZED;
        case XmppEngine::ERROR_CONNECTION_CLOSED:
        case XmppEngine::ERROR_SOCKET: return ENGINE_ERROR_CONNECTION_CLOSED;
        case XmppEngine::ERROR_DOCUMENT_CLOSED: return ENGINE_ERROR_DOCUMENT_CLOSED;
        case XmppEngine::ERROR_NETWORK_TIMEOUT: return ENGINE_ERROR_NETWORK_TIMEOUT;
        default: return clientError;
    }
}

enum TlsOptions { TLS_DISABLED = 0, TLS_ENABLED = 1, TLS_REQUIRED = 2 };

enum XmppHandlerLevel {
    HL_NONE = 0,    // receives nothing
    HL_PEEK = 1,    // sees every stanza, takes none
    HL_SINGLE = 2,  // answers to one outstanding request
    HL_SENDER = 3,  // stanzas from one sender
    HL_TYPE = 4,    // stanzas of a kind
    HL_ALL = 5,     // whatever is left
};

}  // namespace ql::buzz
