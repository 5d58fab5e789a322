# The TXT records of services on the local network.
quenlo_add_fuzzer(NAME txt_record_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TxtRecordFuzzer.cpp
  LIBS quenlo_session
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/txt_record
  LABELS shell)

# The import of an exported server list: the whole file and the keyed-archive reader.
quenlo_add_fuzzer(NAME server_list_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerListFuzzer.cpp
  LIBS quenlo_catalogue
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/server_list
  LABELS shell catalogue)
