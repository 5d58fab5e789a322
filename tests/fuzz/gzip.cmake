# gzip inflation of an imported server list.
quenlo_add_fuzzer(NAME gzip_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GzipFuzzer.cpp
  LIBS quenlo_catalogue
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/gzip
  LABELS catalogue)
