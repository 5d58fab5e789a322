quenlo_add_peer(NAME sshd SCRIPT ${CMAKE_CURRENT_LIST_DIR}/sshd.sh LABELS ssh)
