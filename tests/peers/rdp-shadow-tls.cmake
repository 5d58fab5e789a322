quenlo_add_peer(NAME rdp-shadow-tls SCRIPT ${CMAKE_CURRENT_LIST_DIR}/rdp-shadow-tls.sh LABELS rdp)
