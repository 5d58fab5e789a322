quenlo_add_peer(NAME xvnc-query SCRIPT ${CMAKE_CURRENT_LIST_DIR}/xvnc-query.sh LABELS rfb session)
