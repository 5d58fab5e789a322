# The frame buffer, the server-message reader and the rectangle readers compiled on their
# own (with the consumer base), so that the decoder tests and fuzz targets build while
# other parts of the session library are still being written.
if(NOT TARGET quenlo_decoders_core)
  pkg_check_modules(DECODERS_ZLIB REQUIRED IMPORTED_TARGET zlib)
  file(GLOB decoders_core_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/session/rfb/FrameBuffer*.cpp
    ${PROJECT_SOURCE_DIR}/src/session/rfb/RectReader*.cpp
    ${PROJECT_SOURCE_DIR}/src/session/rfb/*Reader.cpp)
  add_library(quenlo_decoders_core STATIC ${decoders_core_sources}
    ${PROJECT_SOURCE_DIR}/src/session/rfb/DataConsumer.cpp
    ${PROJECT_SOURCE_DIR}/src/session/rfb/RfbTypes.cpp)
  target_include_directories(quenlo_decoders_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quenlo_decoders_core PUBLIC quenlo_platform PkgConfig::DECODERS_ZLIB)
endif()
