# The property-list reader of the defaults and keychain files, and the records read from it.
quenlo_add_fuzzer(NAME property_list_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PropertyListFuzzer.cpp
  LIBS quenlo_catalogue
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/property_list
  LABELS platform catalogue)
