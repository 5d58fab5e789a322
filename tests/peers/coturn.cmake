quenlo_add_peer(NAME coturn SCRIPT ${CMAKE_CURRENT_LIST_DIR}/coturn.sh LABELS tunnel)
# Its port and secret are the ones the prosody peer hands out.
set_tests_properties(peer_coturn_start peer_coturn_stop PROPERTIES FIXTURES_REQUIRED peer_prosody)
