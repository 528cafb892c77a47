# The package builder (get), the package applier (put) and the script-directory rebuild:
# library schemalift_rebuild, its tests and its benchmarks.
add_library(schemalift_rebuild STATIC
  ${CMAKE_CURRENT_LIST_DIR}/builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/applier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec_sql.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transaction_watch.cpp)
target_include_directories(schemalift_rebuild PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(schemalift_rebuild PUBLIC schemalift_package schemalift_host)
schemalift_warnings(schemalift_rebuild)

if(NOT CMAKE_CROSSCOMPILING)
  set(_rebuild_tests ${CMAKE_CURRENT_LIST_DIR}/tests/commands)
  # Temporary directories, the registry file and a test server with a connected session.
  add_library(rebuild_test_support STATIC ${_rebuild_tests}/support.cpp)
  target_include_directories(rebuild_test_support PUBLIC ${_rebuild_tests})
  target_link_libraries(rebuild_test_support PUBLIC
    schemalift_rebuild schemalift_odbc schemalift_test_host test_server_support)

  add_executable(rebuild_commands_tests
    ${_rebuild_tests}/main.cpp
    ${_rebuild_tests}/builder_test.cpp
    ${_rebuild_tests}/applier_test.cpp
    ${_rebuild_tests}/exec_sql_test.cpp
    ${_rebuild_tests}/transaction_watch_test.cpp)
  target_link_libraries(rebuild_commands_tests PRIVATE rebuild_test_support GTest::gtest)
  schemalift_needs_test_server(rebuild_commands_tests)
  gtest_discover_tests(rebuild_commands_tests DISCOVERY_TIMEOUT 60)

  if(SCHEMALIFT_WITH_BENCH)
    foreach(_bench bench_applier bench_rebuild)
      add_executable(${_bench} ${CMAKE_CURRENT_LIST_DIR}/bench/commands/${_bench}.cpp)
      target_link_libraries(${_bench} PRIVATE rebuild_test_support benchmark::benchmark)
      schemalift_needs_test_server(${_bench})
    endforeach()
  endif()
endif()
