quenlo_add_peer(NAME prosody SCRIPT ${CMAKE_CURRENT_LIST_DIR}/prosody.sh LABELS xmpp)
