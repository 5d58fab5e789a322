quenlo_add_fuzzer(NAME probe_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProbeFuzzer.cpp
  LIBS quenlo_session
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/probe
  LABELS rfb)
