quenlo_add_peer(NAME ssh-flood SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ssh-flood.sh LABELS ssh)
