// The application's own XMPP vocabulary: the extension elements that the client and the
// companion server exchange (in no namespace, each written with an empty namespace
// declaration inside "jabber:client" stanzas), and the names of the other protocols the
// account tasks speak.
#pragma once

#include <string>

#include "account/xmpp/XmlElement.h"

namespace ql::buzz {

inline const std::string NS_EMPTY;
inline const std::string NS_GOOGLE_SHARED_STATUS = "google:shared-status";

inline const StaticQName QN_INVISIBLE{"jabber:client", "invisible"};
inline const StaticQName QN_SSH_ENABLED{NS_EMPTY, "ssh-enabled"};
inline const StaticQName QN_SSH_USERNAME{NS_EMPTY, "ssh-username"};
inline const StaticQName QN_SSH_TUNNELPORT{NS_EMPTY, "ssh-tunnelport"};
inline const StaticQName QN_AUTOMANAGE_VNC{NS_EMPTY, "automanage-vnc"};
inline const StaticQName QN_ENCRYPTION_ENABLED{NS_EMPTY, "encryption-enabled"};
inline const StaticQName QN_COLOR_SETTINGS{NS_EMPTY, "color-settings"};
inline const StaticQName QN_HOST_MAC_ADDRESS{NS_EMPTY, "host-mac-address"};
inline const StaticQName QN_ROUTER_MAC_ADDRESS{NS_EMPTY, "router-mac-address"};
inline const StaticQName QN_HOST_IPS{NS_EMPTY, "host-ips"};
inline const StaticQName QN_CLIENT_ROLE{NS_EMPTY, "client"};
inline const StaticQName QN_SERVER_ROLE{NS_EMPTY, "server"};
inline const StaticQName QN_SUPPORTS_DH{NS_EMPTY, "supports-dh"};
inline const StaticQName QN_MAC_USERNAME{NS_EMPTY, "mac-username"};
inline const StaticQName QN_RDP_USERNAME{NS_EMPTY, "rdp-username"};
inline const StaticQName QN_VNC_VERSION{NS_EMPTY, "vnc-version"};
inline const StaticQName QN_OS_VERSION{NS_EMPTY, "os-version"};
inline const StaticQName QN_APP_LIST{NS_EMPTY, "app-list"};
inline const StaticQName QN_EXECUTE_REQUEST{NS_EMPTY, "execute-request"};
inline const StaticQName QN_AVAILABLE_APP{NS_EMPTY, "available-app"};
inline const StaticQName QN_APP_NAME{NS_EMPTY, "app-name"};
inline const StaticQName QN_APP_DISPLAY_NAME{NS_EMPTY, "app-display-name"};
inline const StaticQName QN_CURRENT_APP_NAME{NS_EMPTY, "current-app-name"};
inline const StaticQName QN_CURRENT_APP_TITLE{NS_EMPTY, "current-app-title"};
inline const StaticQName QN_HOST_ID{NS_EMPTY, "host-id"};
inline const StaticQName QN_GOOGLE_SHARED_STATUS_QUERY{NS_GOOGLE_SHARED_STATUS, "query"};

// Plain children of the presence that share their names with attributes.
inline const StaticQName QN_TYPE_ELEMENT{NS_EMPTY, "type"};
inline const StaticQName QN_ID_ELEMENT{NS_EMPTY, "id"};
inline const StaticQName QN_NAME_ELEMENT{NS_EMPTY, "name"};
inline const StaticQName QN_VERSION_ELEMENT{NS_EMPTY, "version"};

// XEP-0215 external services (the STUN and TURN servers of the account's server).
inline const std::string NS_EXTDISCO = "urn:xmpp:extdisco:2";
inline const StaticQName QN_EXTDISCO_SERVICES{NS_EXTDISCO, "services"};
inline const StaticQName QN_EXTDISCO_SERVICE{NS_EXTDISCO, "service"};

}  // namespace ql::buzz
