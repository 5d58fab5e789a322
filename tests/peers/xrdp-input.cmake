# An xrdp of its own for the input tests, which change the keyboard layout of the display
# behind it and the lock state its session keeps.
quenlo_add_peer(NAME xrdp-input SCRIPT ${CMAKE_CURRENT_LIST_DIR}/xrdp.sh LABELS rdp)
