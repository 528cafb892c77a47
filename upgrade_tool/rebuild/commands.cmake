# The package builder (get), the package applier (put) and the script-directory rebuild:
# library schemalift_rebuild, its tests and its benchmarks.
if(NOT TARGET schemalift_package OR NOT TARGET schemalift_host)
  return()
endif()

add_library(schemalift_rebuild STATIC
  ${CMAKE_CURRENT_LIST_DIR}/builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/applier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec_sql.cpp)
target_include_directories(schemalift_rebuild PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(schemalift_rebuild PUBLIC schemalift_package schemalift_host)
schemalift_warnings(schemalift_rebuild)

# The test server is defined after upgrade_tool/; the dependency is added once the whole tree
# has been read.
function(schemalift_rebuild_add_server_dependency target)
  if(TARGET tds_testserver)
    add_dependencies(${target} tds_testserver)
  endif()
endfunction()

if(TARGET schemalift_odbc AND TARGET schemalift_test_host)
  set(_rebuild_tests ${CMAKE_CURRENT_LIST_DIR}/tests/commands)
  add_executable(rebuild_commands_tests
    ${_rebuild_tests}/main.cpp
    ${_rebuild_tests}/support.cpp
    ${_rebuild_tests}/builder_test.cpp)
  target_link_libraries(rebuild_commands_tests PRIVATE
    schemalift_rebuild schemalift_odbc schemalift_test_host test_server_support GTest::gtest)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
    CALL schemalift_rebuild_add_server_dependency rebuild_commands_tests)
  gtest_discover_tests(rebuild_commands_tests DISCOVERY_TIMEOUT 60)
endif()
