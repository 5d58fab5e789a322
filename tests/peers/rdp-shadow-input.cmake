# A shadow server of its own for the input tests, which change its display's keyboard layout.
quenlo_add_peer(NAME rdp-shadow-input SCRIPT ${CMAKE_CURRENT_LIST_DIR}/rdp-shadow-tls.sh LABELS rdp)
