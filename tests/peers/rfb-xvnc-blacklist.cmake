quenlo_add_peer(NAME rfb-xvnc-blacklist SCRIPT ${CMAKE_CURRENT_LIST_DIR}/rfb-xvnc-blacklist.sh LABELS rfb)
