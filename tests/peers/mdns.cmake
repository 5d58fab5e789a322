# An avahi daemon in a network namespace of its own (Bonjour discovery tests).
quenlo_add_peer(NAME mdns SCRIPT ${CMAKE_CURRENT_LIST_DIR}/mdns.sh LABELS shell)
