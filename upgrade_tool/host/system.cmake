# GBK text, the system host (files, directories, registry), list boxes and the test host.
add_library(schemalift_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp)
# The platform's half of the system host, the registry, the file replacement, the console, the
# calendar and the text conversions: one file each, behind host.h, replace_file.h,
# console_platform.h, clock.h and text_platform.h.
if(WIN32)
  set(platform win32)
else()
  set(platform posix)
endif()
target_sources(schemalift_host PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/system_host_${platform}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_${platform}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file_${platform}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_${platform}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock_${platform}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_${platform}.cpp)
# upgrade_tool/ is the include root: #include "host/text.h" works, and so do the headers'
# own relative includes.
target_include_directories(schemalift_host PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_features(schemalift_host PUBLIC cxx_std_20)
schemalift_warnings(schemalift_host)
# iconv is part of glibc on Linux; Windows converts with the Win32 functions.

add_library(schemalift_test_host INTERFACE)
target_link_libraries(schemalift_test_host INTERFACE schemalift_host)

# The Windows build runs its own selection of the host's tests under Wine (upgrade_tool/win32).
if(NOT CMAKE_CROSSCOMPILING)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/host_tests)
endif()
# The Windows code paths are cross-built and run under Wine by upgrade_tool/win32.
