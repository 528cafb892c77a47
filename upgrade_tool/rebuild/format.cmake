# Script rewriting and the db.dat format: library schemalift_package, the dbdat program, the
# format tests, the fuzz targets (clang with SCHEMALIFT_FUZZ) and bench_package_read.
option(SCHEMALIFT_FUZZ "Build the libFuzzer targets (clang only)" OFF)

add_library(schemalift_package STATIC
  ${CMAKE_CURRENT_LIST_DIR}/script_rewrite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digest.cpp)
target_include_directories(schemalift_package PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(schemalift_package PUBLIC schemalift_host)
# SHA-256 of the package's digest file: libcrypto here (digest_posix.cpp), the system's CNG on
# Windows (digest_win32.cpp).
if(WIN32)
  target_sources(schemalift_package PRIVATE ${CMAKE_CURRENT_LIST_DIR}/digest_win32.cpp)
  target_link_libraries(schemalift_package PRIVATE bcrypt)
else()
  target_sources(schemalift_package PRIVATE ${CMAKE_CURRENT_LIST_DIR}/digest_posix.cpp)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(schemalift_package PRIVATE OpenSSL::Crypto)
endif()
schemalift_warnings(schemalift_package)

add_executable(dbdat ${CMAKE_CURRENT_LIST_DIR}/dbdat_main.cpp)
target_link_libraries(dbdat PRIVATE schemalift_package)
schemalift_warnings(dbdat)

# The Windows build runs its own selection of these tests under Wine (upgrade_tool/win32).
if(NOT CMAKE_CROSSCOMPILING)
set(_format_tests ${CMAKE_CURRENT_LIST_DIR}/tests/format)
add_executable(format_tests
  ${_format_tests}/script_rewrite_test.cpp
  ${_format_tests}/package_test.cpp
  ${_format_tests}/dbdat_test.cpp)
target_link_libraries(format_tests PRIVATE schemalift_package schemalift_test_host test_server_support GTest::gtest_main)
target_compile_definitions(format_tests PRIVATE DBDAT_PROGRAM="$<TARGET_FILE:dbdat>")
add_dependencies(format_tests dbdat)
schemalift_warnings(format_tests)
gtest_discover_tests(format_tests DISCOVERY_TIMEOUT 60)
endif()

if(SCHEMALIFT_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  foreach(_fuzz fuzz_package_read fuzz_script_rewrite)
    add_executable(${_fuzz} ${CMAKE_CURRENT_LIST_DIR}/fuzz/${_fuzz}.cpp)
    target_link_libraries(${_fuzz} PRIVATE schemalift_package)
    target_compile_options(${_fuzz} PRIVATE -fsanitize=fuzzer)
    target_link_options(${_fuzz} PRIVATE -fsanitize=fuzzer)
  endforeach()
  # The libraries get the coverage instrumentation the fuzzer steers by.
  target_compile_options(schemalift_package PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(schemalift_host PRIVATE -fsanitize=fuzzer-no-link)
endif()

if(SCHEMALIFT_WITH_BENCH)
  add_executable(bench_package_read ${CMAKE_CURRENT_LIST_DIR}/bench/bench_package_read.cpp)
  target_link_libraries(bench_package_read PRIVATE schemalift_package benchmark::benchmark)
  schemalift_warnings(bench_package_read)
endif()
