# schemalift_needs_test_server(target): the target's tests start build/bin/tds_testserver, so
# it is built first. The server's target is defined by testing/, which is configured after
# upgrade_tool/, so the dependency is added once the whole tree has been read.
function(schemalift_needs_test_server target)
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _schemalift_add_server_dependency [[${target}]])")
endfunction()
function(_schemalift_add_server_dependency target)
  add_dependencies(${target} tds_testserver)
endfunction()
