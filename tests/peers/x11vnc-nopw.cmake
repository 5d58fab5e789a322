quenlo_add_peer(NAME x11vnc-nopw SCRIPT ${CMAKE_CURRENT_LIST_DIR}/x11vnc-nopw.sh LABELS rfb)
