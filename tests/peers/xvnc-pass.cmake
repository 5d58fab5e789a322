quenlo_add_peer(NAME xvnc-pass SCRIPT ${CMAKE_CURRENT_LIST_DIR}/xvnc-pass.sh LABELS rfb platform)
