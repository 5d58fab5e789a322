quenlo_add_peer(NAME xmpp-fake SCRIPT ${CMAKE_CURRENT_LIST_DIR}/xmpp-fake.sh LABELS xmpp)
