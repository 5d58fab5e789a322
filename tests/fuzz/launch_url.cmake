# The launch URL that other applications and web pages hand to Quenlo.
quenlo_add_fuzzer(NAME launch_url_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LaunchURLFuzzer.cpp
  LIBS quenlo_session
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/launch_url
  LABELS session)
