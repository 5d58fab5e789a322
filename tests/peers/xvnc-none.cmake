quenlo_add_peer(NAME xvnc-none SCRIPT ${CMAKE_CURRENT_LIST_DIR}/xvnc-none.sh LABELS rfb platform)
