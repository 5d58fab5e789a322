# The frame buffer, the server-message reader and the rectangle readers compiled on their
# own, so that the decoder tests and fuzz targets build while other parts of the session
# library are still being written.
#   quenlo_decoders       the decoders alone (the consumer base comes from elsewhere)
#   quenlo_decoders_core  the decoders with the consumer base and the RFB records
# A reader that FrameBufferUpdater creates must be listed in decoders_sources.
if(NOT TARGET quenlo_decoders)
  pkg_check_modules(DECODERS_ZLIB REQUIRED IMPORTED_TARGET zlib libjpeg)
  set(decoders_sources)
  foreach(f FrameBuffer FrameBufferUpdater RectReader RectReaderInflater InflatingRectReader RawReader CopyRectReader
            RreReader HextileReader ZlibReader ZlibHexReader ZrleReader
            TightReader RichCursorReader MacMultiMonitorReader MacContinuousUpdatesReader)
    list(APPEND decoders_sources ${PROJECT_SOURCE_DIR}/src/session/rfb/${f}.cpp)
  endforeach()
  add_library(quenlo_decoders STATIC ${decoders_sources})
  target_include_directories(quenlo_decoders PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quenlo_decoders PUBLIC PkgConfig::DECODERS_ZLIB)
  add_library(quenlo_decoders_core STATIC
    ${PROJECT_SOURCE_DIR}/src/session/rfb/DataConsumer.cpp
    ${PROJECT_SOURCE_DIR}/src/session/rfb/RfbTypes.cpp)
  target_link_libraries(quenlo_decoders_core PUBLIC quenlo_decoders quenlo_platform)
endif()
