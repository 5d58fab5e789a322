# Helpers shared by every area's CMakeLists.

set(QUENLO_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs as a CTest test")
set(QUENLO_LEAK_CHECK ON CACHE BOOL "Turn on LeakSanitizer in sanitized test runs (probed)")

# Checks once per build folder that LeakSanitizer can run here. It stops the world with
# ptrace, which some containers forbid; then leak checking is switched off with a
# warning instead of failing every test.
function(quenlo_probe_leak_checker)
  if(DEFINED CACHE{QUENLO_LEAK_CHECK_PROBED})
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/leak-probe)
  file(WRITE ${dir}/leak.c
    "#include <stdlib.h>\nvoid* volatile keep;\nint main(void) { keep = malloc(33); keep = 0; return 0; }\n")
  try_run(run_rc compile_ok ${dir}/build ${dir}/leak.c
    COMPILE_DEFINITIONS -fsanitize=address
    LINK_OPTIONS -fsanitize=address
    RUN_OUTPUT_VARIABLE out)
  if(NOT (compile_ok AND out MATCHES "detected memory leaks"))
    message(WARNING "LeakSanitizer does not work here (no ptrace?); leak checking is off. "
                    "Probe said: ${out}")
    set(QUENLO_LEAK_CHECK OFF CACHE BOOL "Turn on LeakSanitizer in sanitized test runs (probed)" FORCE)
  endif()
  set(QUENLO_LEAK_CHECK_PROBED ON CACHE INTERNAL "")
endfunction()

# A shared library linked with this feature ($<LINK_LIBRARY:QUENLO_KEEP_LINKED,lib>) stays
# among the program's needed libraries even when the program names none of its symbols:
# Debian's compiler links with --as-needed, which would drop it in a plain build.
set(CMAKE_LINK_LIBRARY_USING_QUENLO_KEEP_LINKED
  "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_QUENLO_KEEP_LINKED_SUPPORTED TRUE)

# The environment of every test: where peers write their addresses, a private home and
# XDG folders per test (so that nothing ever touches the real home folder), and the
# sanitizer settings.
function(_quenlo_test_environment out name)
  if(QUENLO_LEAK_CHECK)
    set(leaks 1)
  else()
    set(leaks 0)
  endif()
  set(home ${PROJECT_BINARY_DIR}/test-home/${name})
  set(${out}
    "QUENLO_PEER_DIR=${PROJECT_BINARY_DIR}/peers"
    "QUENLO_RESOURCE_DIR=${QUENLO_RESOURCE_DIR}"
    "HOME=${home}"
    "XDG_CONFIG_HOME=${home}/config"
    "XDG_DATA_HOME=${home}/data"
    "XDG_CACHE_HOME=${home}/cache"
    "XDG_STATE_HOME=${home}/state"
    # No test reaches the user's session bus (and so never the user's keyring).
    "DBUS_SESSION_BUS_ADDRESS=unix:path=${home}/no-session-bus"
    "ASAN_OPTIONS=detect_leaks=${leaks}:abort_on_error=0:strict_string_checks=1:check_initialization_order=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    PARENT_SCOPE)
endfunction()

# quenlo_add_test(NAME name SOURCES a.cpp... [LIBS lib...] LABELS unit|integration area...
#                 [PEERS peer...] [TIMEOUT seconds] [LAUNCHER script])
# Builds a GoogleTest executable and registers it as one CTest test. PEERS names test
# peers (see quenlo_add_peer); the test then requires their fixtures and finds each
# peer's address in $QUENLO_PEER_DIR/<peer>.env (shell-style KEY=VALUE lines), read with
# tests/support/Peer.h. HOME and the XDG folders point into the build folder, emptied before each run. LAUNCHER
# runs the test through a script (bash LAUNCHER test-binary), e.g. one that gives it a
# private D-Bus session. TIMEOUT (default 300 s) is the test's worst time on a quiet machine,
# with room; CTest's limit is QUENLO_TIME_FACTOR times that, and only ends a test that hangs.
# Every test's CTest limit is its usual worst time on a quiet machine times this factor: the
# limit is the only bound on a test's waits (support/TestDeadline.h), and it must hold beside
# four times as much work as the machine has processors.
set(QUENLO_TIME_FACTOR 4 CACHE STRING "How many times its quiet worst time a test may take")

# `out` = seconds * QUENLO_TIME_FACTOR.
function(quenlo_time_limit out seconds)
  math(EXPR limit "${seconds} * ${QUENLO_TIME_FACTOR}")
  set(${out} ${limit} PARENT_SCOPE)
endfunction()

function(quenlo_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;LAUNCHER" "SOURCES;LIBS;LABELS;PEERS" ${ARGN})
  if(NOT TARGET GTest::gtest)
    find_package(GTest REQUIRED)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # A test that links the RDP module finds it among its own libraries (RdpModule.cpp),
  # whether or not its code names a symbol of it.
  list(TRANSFORM T_LIBS REPLACE "^quenlo_rdp$" "$<LINK_LIBRARY:QUENLO_KEEP_LINKED,quenlo_rdp>")
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(QUENLO_SANITIZE)
    # The test's own code at -O0 builds twice as fast; the libraries under test keep -O1.
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    QUENLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUENLO_RESOURCE_DIR="${QUENLO_RESOURCE_DIR}"
    QUENLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(TARGET xshot)
    add_dependencies(${T_NAME} xshot)
  endif()
  # Each run starts in an empty home of its own (tests/support/fresh-home.sh).
  set(fresh bash ${PROJECT_SOURCE_DIR}/tests/support/fresh-home.sh ${PROJECT_BINARY_DIR}/test-home/${T_NAME})
  if(T_LAUNCHER)
    add_test(NAME ${T_NAME} COMMAND ${fresh} bash ${T_LAUNCHER} $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${fresh} $<TARGET_FILE:${T_NAME}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  quenlo_time_limit(T_TIMEOUT ${T_TIMEOUT})
  set(fixtures "")
  foreach(p IN LISTS T_PEERS)
    list(APPEND fixtures peer_${p})
  endforeach()
  _quenlo_test_environment(env ${T_NAME})
  # The test's waits for a state last until a little before this limit (support/TestDeadline.h).
  list(APPEND env "QUENLO_TEST_TIMEOUT=${T_TIMEOUT}")
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${env}")
  if(fixtures)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
  endif()
  # Once its folder is read (its add_dependencies done): a test that starts the program.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _quenlo_mark_app_test [[${T_NAME}]])")
endfunction()

# A test that starts the program (it depends on the target quenlo) carries the label `app`
# and is built by the target quenlo_app_tests: the plain build runs these too (scripts/test.sh).
function(_quenlo_mark_app_test name)
  get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
  if(NOT deps OR NOT "quenlo" IN_LIST deps)
    return()
  endif()
  get_test_property(${name} LABELS labels)
  set_tests_properties(${name} PROPERTIES LABELS "${labels};app")
  if(TARGET quenlo_app_tests)
    add_dependencies(quenlo_app_tests ${name})
  endif()
endfunction()

# quenlo_add_peer(NAME peer SCRIPT path/to/script.sh [ARGS ...] [LABELS ...])
# Registers a CTest fixture "peer_<peer>": a setup test that runs
#   SCRIPT start <statedir> ARGS...
# which must start the server on 127.0.0.1, wait until it answers and write
# <statedir>/../<peer>.env (HOST=, PORT=, PID=... and anything else tests need), and a
# cleanup test that runs  SCRIPT stop <statedir>  and stops it by process id (failing if
# anything it started is still running). Peers choose free ports and displays
# themselves, so any number of them may start at once under ctest -j.
function(quenlo_add_peer)
  cmake_parse_arguments(P "" "NAME;SCRIPT" "ARGS;LABELS" ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/peers/${P_NAME})
  add_test(NAME peer_${P_NAME}_start COMMAND bash ${P_SCRIPT} start ${dir} ${P_ARGS})
  add_test(NAME peer_${P_NAME}_stop COMMAND bash ${P_SCRIPT} stop ${dir} ${P_ARGS})
  quenlo_time_limit(start_limit 300)
  quenlo_time_limit(stop_limit 60)
  set_tests_properties(peer_${P_NAME}_start PROPERTIES FIXTURES_SETUP peer_${P_NAME}
    LABELS "integration;peers;${P_LABELS}" TIMEOUT ${start_limit})
  set_tests_properties(peer_${P_NAME}_stop PROPERTIES FIXTURES_CLEANUP peer_${P_NAME}
    LABELS "integration;peers;${P_LABELS}" TIMEOUT ${stop_limit})
endfunction()

# quenlo_add_fuzzer(NAME name SOURCES a.cpp... [LIBS lib...] [CORPUS dir] [DICT file]
#                   [LABELS area...])
# Only with -DQUENLO_FUZZ=ON (clang). Builds a libFuzzer target (LLVMFuzzerTestOneInput)
# with ASan + UBSan and registers the CTest test fuzz_<name> (labels `fuzz` + LABELS) that
# runs it for QUENLO_FUZZ_SECONDS, starting from the seed inputs in CORPUS (read only; new
# inputs go to <build>/fuzz/<name>/corpus, crashes to <build>/fuzz/<name>/). All fuzz
# targets hang off the target `quenlo_fuzzers`, which scripts/test.sh builds.
function(quenlo_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;DICT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUENLO_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET quenlo_fuzzers)
    add_custom_target(quenlo_fuzzers)
  endif()
  add_dependencies(quenlo_fuzzers ${F_NAME})
  set(work ${PROJECT_BINARY_DIR}/fuzz/${F_NAME})
  file(MAKE_DIRECTORY ${work}/corpus)
  # An input that takes minutes hangs; a busy machine may make a slow one take seconds.
  set(args -max_total_time=${QUENLO_FUZZ_SECONDS} -timeout=120 -rss_limit_mb=2048
           -print_final_stats=1 -artifact_prefix=${work}/)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  if(NOT QUENLO_LEAK_CHECK)
    list(APPEND args -detect_leaks=0)
  endif()
  list(APPEND args ${work}/corpus)
  if(F_CORPUS)
    list(APPEND args ${F_CORPUS})
  endif()
  add_test(NAME fuzz_${F_NAME} COMMAND ${F_NAME} ${args})
  _quenlo_test_environment(env fuzz_${F_NAME})
  math(EXPR limit "${QUENLO_FUZZ_SECONDS} + 120")
  quenlo_time_limit(limit ${limit})
  set_tests_properties(fuzz_${F_NAME} PROPERTIES
    LABELS "fuzz;${F_LABELS}" TIMEOUT ${limit} ENVIRONMENT "${env}")
endfunction()

# The headers of a pkg-config module (found with pkg_check_modules under `prefix`) without
# its libraries, for a library the program opens on first use (platform/SharedLibrary.h)
# instead of linking it.
function(quenlo_headers_only target scope prefix)
  target_include_directories(${target} SYSTEM ${scope} ${${prefix}_INCLUDE_DIRS})
  target_compile_options(${target} ${scope} ${${prefix}_CFLAGS_OTHER})
endfunction()
