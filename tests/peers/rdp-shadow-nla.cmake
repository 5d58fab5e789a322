quenlo_add_peer(NAME rdp-shadow-nla SCRIPT ${CMAKE_CURRENT_LIST_DIR}/rdp-shadow-nla.sh LABELS rdp)
