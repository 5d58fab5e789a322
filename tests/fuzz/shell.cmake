# The TXT records of services on the local network.
quenlo_add_fuzzer(NAME txt_record_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TxtRecordFuzzer.cpp
  LIBS quenlo_session
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/txt_record
  LABELS shell)
