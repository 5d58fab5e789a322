quenlo_add_peer(NAME rfbtest SCRIPT ${CMAKE_CURRENT_LIST_DIR}/rfbtest.sh LABELS rfb)
