quenlo_add_peer(NAME companion SCRIPT ${CMAKE_CURRENT_LIST_DIR}/companion.sh LABELS xmpp tunnel)
# It signs in to the prosody peer's account, relays tunnels to the Xvnc peer and uses the
# coturn peer: those start first and stop last.
set_tests_properties(peer_companion_start peer_companion_stop PROPERTIES
                     FIXTURES_REQUIRED "peer_prosody;peer_xvnc-none;peer_coturn")
