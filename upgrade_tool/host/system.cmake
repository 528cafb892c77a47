# GBK text, the system host (files, directories, registry), list boxes and the test host.
add_library(schemalift_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp)
# upgrade_tool/ is the include root: #include "host/text.h" works, and so do the headers'
# own relative includes.
target_include_directories(schemalift_host PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_features(schemalift_host PUBLIC cxx_std_20)
schemalift_warnings(schemalift_host)
# iconv is part of glibc on Linux; Windows converts with the Win32 functions.

add_library(schemalift_test_host INTERFACE)
target_link_libraries(schemalift_test_host INTERFACE schemalift_host)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/host_tests)

# The Windows code paths, cross-built with mingw-w64 and run under Wine (with the DLL's tools).
if(SCHEMALIFT_WITH_DLL)
  find_program(SCHEMALIFT_HOST_MINGW_CXX i686-w64-mingw32-g++)
  find_program(SCHEMALIFT_HOST_WINE wine)
  if(SCHEMALIFT_HOST_MINGW_CXX AND SCHEMALIFT_HOST_WINE)
    set(_host ${CMAKE_CURRENT_LIST_DIR})
    set(_win32_check ${CMAKE_CURRENT_BINARY_DIR}/host_win32_check.exe)
    set(_win32_sources ${_host}/text.cpp ${_host}/ini.cpp ${_host}/replace_file.cpp ${_host}/system_host.cpp ${_host}/registry.cpp
        ${_host}/list_box.cpp ${_host}/tests/win32_host_check.cpp)
    add_custom_command(OUTPUT ${_win32_check}
      COMMAND ${SCHEMALIFT_HOST_MINGW_CXX} -std=c++20 -O1 -static -Wall -Wextra -Werror
              -I${_host}/.. ${_win32_sources} -o ${_win32_check}
      DEPENDS ${_win32_sources} ${_host}/text.h ${_host}/host.h ${_host}/test_host.h
      COMMENT "Cross-building the host's Windows check program"
      VERBATIM)
    add_custom_target(host_win32_check ALL DEPENDS ${_win32_check})
    add_test(NAME host_win32_check
      COMMAND ${_host}/tests/run_under_wine.sh ${SCHEMALIFT_HOST_WINE}
              ${CMAKE_CURRENT_BINARY_DIR}/host-wine-prefix ${_win32_check})
    set_tests_properties(host_win32_check PROPERTIES TIMEOUT 300)
  endif()
endif()
