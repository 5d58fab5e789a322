// XMPP namespaces and qualified names of the core protocol.
#pragma once

#include <string>

#include "account/xmpp/XmlElement.h"

namespace ql::buzz {

// Gives the XMPP code one shared set of namespaces, element and attribute names and type values,
// for building stanzas and for matching received ones. The namespaces stand first because the
// qualified names below are built from them during static initialisation, in the order written; a
// name moved above its namespace would copy a string not yet constructed. Being inline, each
// constant is one object however many source files include the header.
inline const std::string NS_CLIENT = "jabber:client";
inline const std::string NS_STREAM = "http://etherx.jabber.org/streams";
inline const std::string NS_STREAM_ERRORS = "urn:ietf:params:xml:ns:xmpp-streams";
inline const std::string NS_TLS = "urn:ietf:params:xml:ns:xmpp-tls";
inline const std::string NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl";
inline const std::string NS_BIND = "urn:ietf:params:xml:ns:xmpp-bind";
inline const std::string NS_SESSION = "urn:ietf:params:xml:ns:xmpp-session";
// Qualifies the condition element inside a stanza's error; the enclosing error element is
// QN_ERROR, in the client namespace.
inline const std::string NS_STANZA_ERRORS = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline const std::string NS_DISCO_INFO = "http://jabber.org/protocol/disco#info";
inline const std::string NS_NICK = "http://jabber.org/protocol/nick";
inline const std::string NS_PING = "urn:xmpp:ping";

inline const QName QN_STREAM_STREAM{NS_STREAM, "stream"};
inline const QName QN_STREAM_FEATURES{NS_STREAM, "features"};
// Shares its local name with QN_ERROR, so only the namespace tells them apart: this one ends the
// whole stream, while QN_ERROR belongs to a single stanza.
inline const QName QN_STREAM_ERROR{NS_STREAM, "error"};
inline const QName QN_TLS_STARTTLS{NS_TLS, "starttls"};
inline const QName QN_TLS_PROCEED{NS_TLS, "proceed"};
inline const QName QN_TLS_FAILURE{NS_TLS, "failure"};
inline const QName QN_SASL_MECHANISMS{NS_SASL, "mechanisms"};
inline const QName QN_SASL_MECHANISM{NS_SASL, "mechanism"};
inline const QName QN_SASL_AUTH{NS_SASL, "auth"};
inline const QName QN_SASL_CHALLENGE{NS_SASL, "challenge"};
inline const QName QN_SASL_RESPONSE{NS_SASL, "response"};
inline const QName QN_SASL_SUCCESS{NS_SASL, "success"};
inline const QName QN_SASL_FAILURE{NS_SASL, "failure"};
inline const QName QN_SASL_NOT_AUTHORIZED{NS_SASL, "not-authorized"};
inline const QName QN_BIND_BIND{NS_BIND, "bind"};
inline const QName QN_BIND_RESOURCE{NS_BIND, "resource"};
inline const QName QN_BIND_JID{NS_BIND, "jid"};
inline const QName QN_SESSION_SESSION{NS_SESSION, "session"};
inline const QName QN_SESSION_OPTIONAL{NS_SESSION, "optional"};

inline const QName QN_IQ{NS_CLIENT, "iq"};
inline const QName QN_PRESENCE{NS_CLIENT, "presence"};
inline const QName QN_MESSAGE{NS_CLIENT, "message"};
inline const QName QN_ERROR{NS_CLIENT, "error"};
inline const QName QN_SHOW{NS_CLIENT, "show"};
inline const QName QN_PRIORITY{NS_CLIENT, "priority"};
inline const QName QN_STATUS{NS_CLIENT, "status"};

inline const QName QN_TYPE{"", "type"};
inline const QName QN_ID{"", "id"};
inline const QName QN_TO{"", "to"};
inline const QName QN_FROM{"", "from"};
inline const QName QN_NAME{"", "name"};
inline const QName QN_VERSION{"", "version"};
inline const QName QN_VALUE{"", "value"};
inline const QName QN_MECHANISM{"", "mechanism"};
// The xml prefix is reserved and bound to its own namespace, so this attribute is qualified by
// NS_XML.
inline const QName QN_XML_LANG{NS_XML, "lang"};

inline const QName QN_DISCO_INFO_QUERY{NS_DISCO_INFO, "query"};
inline const QName QN_NICKNAME{NS_NICK, "nick"};
inline const QName QN_PING{NS_PING, "ping"};

// An iq of type get or set asks, and a result or error with the same id answers it; unavailable is
// a presence type.
inline const std::string STR_GET = "get";
inline const std::string STR_SET = "set";
inline const std::string STR_RESULT = "result";
inline const std::string STR_ERROR = "error";
inline const std::string STR_UNAVAILABLE = "unavailable";

}  // namespace ql::buzz
