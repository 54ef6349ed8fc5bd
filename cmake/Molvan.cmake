# Shared build helpers: dependency lookup, one static library per component,
# one test executable per component or area.

macro(molvan_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS context json url stacktrace_backtrace)
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
  pkg_check_modules(GSASL IMPORTED_TARGET libgsasl)
  pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
  find_package(CURL)
  find_package(fmt REQUIRED)
  find_package(simdjson REQUIRED CONFIG)
  if(MOLVAN_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(MOLVAN_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endmacro()

# molvan_library(<target> SOURCES ... [DEPS ...])
# A static library whose headers are included as "folder/name.hpp" from the
# repository root.
function(molvan_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# molvan_test(<target> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest executable registered with CTest. Tests that need PostgreSQL
# carry the label "pg" and read the server's address from MOLVAN_TEST_PG_DSN.
# A program whose service is missing exits 77 and shows as skipped
# (tests/support/service.hpp).
function(molvan_test target)
  if(NOT MOLVAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gmock)
  add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  set_tests_properties(${target} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endfunction()

# molvan_fuzz(<target> SOURCES ... [LIBS ...]) — a libFuzzer target.
function(molvan_fuzz target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()
