quenlo_add_peer(NAME x11vnc-pass SCRIPT ${CMAKE_CURRENT_LIST_DIR}/x11vnc-pass.sh LABELS rfb)
