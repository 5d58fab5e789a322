quenlo_add_peer(NAME companion SCRIPT ${CMAKE_CURRENT_LIST_DIR}/companion.sh LABELS xmpp)
# It signs in to the prosody peer's account: prosody starts first and stops last.
set_tests_properties(peer_companion_start peer_companion_stop PROPERTIES FIXTURES_REQUIRED peer_prosody)
