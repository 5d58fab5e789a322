# The transport sources and the byte-consumer base as one library for the transport
# tests, so they build on their own whatever state the rest of the session library is in.
include_guard(GLOBAL)
pkg_check_modules(QL_TRANSPORT_TEST_SSL REQUIRED openssl)
file(GLOB quenlo_transport_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/session/transport/*.cpp)
add_library(quenlo_transport_for_tests STATIC ${quenlo_transport_test_sources}
            ${PROJECT_SOURCE_DIR}/src/session/rfb/DataConsumer.cpp)
target_include_directories(quenlo_transport_for_tests PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quenlo_transport_for_tests PUBLIC quenlo_platform quenlo_catalogue ${QL_TRANSPORT_TEST_SSL_LINK_LIBRARIES})
