# The RFB handshake: greeting, security types, the VNC, hosted and Apple logins, failure
# reasons and ServerInit (the seed inputs come from make_handshake_corpus.py).
pkg_check_modules(FUZZ_RFB_CRYPTO REQUIRED IMPORTED_TARGET openssl)
quenlo_add_fuzzer(NAME handshake_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandshakeFuzzer.cpp
          ${PROJECT_SOURCE_DIR}/src/session/rfb/Handshaker.cpp
          ${PROJECT_SOURCE_DIR}/src/session/rfb/VNCConsumer.cpp
          ${PROJECT_SOURCE_DIR}/src/session/rfb/AppleAuth.cpp
          ${PROJECT_SOURCE_DIR}/src/session/rfb/VncDes.cpp
  LIBS quenlo_decoders_core PkgConfig::FUZZ_RFB_CRYPTO
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/handshake
  LABELS rfb)
