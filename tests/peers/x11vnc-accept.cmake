# x11vnc asking its accept command about each client: one whose command says yes after 45 s
# (longer than a silent server is given), one whose command says no after 5 s.
quenlo_add_peer(NAME x11vnc-accept SCRIPT ${CMAKE_CURRENT_LIST_DIR}/x11vnc-accept.sh ARGS 45 yes LABELS rfb session)
quenlo_add_peer(NAME x11vnc-refuse SCRIPT ${CMAKE_CURRENT_LIST_DIR}/x11vnc-accept.sh ARGS 5 no LABELS rfb session)
