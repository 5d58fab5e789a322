quenlo_add_peer(NAME xrdp SCRIPT ${CMAKE_CURRENT_LIST_DIR}/xrdp.sh LABELS rdp)
