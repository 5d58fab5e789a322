# Helpers shared by every area's CMakeLists.

# quenlo_add_test(NAME name SOURCES a.cpp... [LIBS lib...] LABELS unit|integration area...
#                 [PEERS peer...] [TIMEOUT seconds])
# Builds a GoogleTest executable and registers it as one CTest test. PEERS names test
# peers (see quenlo_add_peer); the test then requires their fixtures and finds each
# peer's address in $QUENLO_PEER_DIR/<peer>.env (shell-style KEY=VALUE lines).
function(quenlo_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PEERS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    QUENLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUENLO_RESOURCE_DIR="${QUENLO_RESOURCE_DIR}"
    QUENLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(fixtures "")
  foreach(p IN LISTS T_PEERS)
    list(APPEND fixtures peer_${p})
  endforeach()
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUENLO_PEER_DIR=${PROJECT_BINARY_DIR}/peers;QUENLO_RESOURCE_DIR=${QUENLO_RESOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(fixtures)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
  endif()
endfunction()

# quenlo_add_peer(NAME peer SCRIPT path/to/script.sh [ARGS ...] [LABELS ...])
# Registers a CTest fixture "peer_<peer>": a setup test that runs
#   SCRIPT start <statedir> ARGS...
# which must start the server on 127.0.0.1, wait until it answers and write
# <statedir>/../<peer>.env (HOST=, PORT=, PID=... and anything else tests need), and a
# cleanup test that runs  SCRIPT stop <statedir>  and stops it by process id.
function(quenlo_add_peer)
  cmake_parse_arguments(P "" "NAME;SCRIPT" "ARGS;LABELS" ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/peers/${P_NAME})
  add_test(NAME peer_${P_NAME}_start COMMAND bash ${P_SCRIPT} start ${dir} ${P_ARGS})
  add_test(NAME peer_${P_NAME}_stop COMMAND bash ${P_SCRIPT} stop ${dir} ${P_ARGS})
  set_tests_properties(peer_${P_NAME}_start PROPERTIES FIXTURES_SETUP peer_${P_NAME}
    LABELS "integration;peers;${P_LABELS}" TIMEOUT 120)
  set_tests_properties(peer_${P_NAME}_stop PROPERTIES FIXTURES_CLEANUP peer_${P_NAME}
    LABELS "integration;peers;${P_LABELS}" TIMEOUT 60)
endfunction()
