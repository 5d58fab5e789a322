# What an XMPP server sends: the stream parser and the stanza log.
quenlo_add_fuzzer(NAME xmpp_stream_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/XmppStreamFuzzer.cpp
  LIBS quenlo_xmpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/xmpp_stream
  LABELS xmpp)
