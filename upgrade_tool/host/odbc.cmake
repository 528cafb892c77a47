# The Session over ODBC (unixODBC + FreeTDS here, the system's ODBC on Windows) and the tool's
# own settings file.
if(WIN32)
  set(SCHEMALIFT_ODBC_LIBRARIES odbc32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UNIXODBC REQUIRED IMPORTED_TARGET odbc)
  set(SCHEMALIFT_ODBC_LIBRARIES PkgConfig::UNIXODBC)
endif()

# The platform's half of a connect: odbc_platform_posix.cpp (with the FreeTDS configuration of
# freetds_conf.cpp) or odbc_platform_win32.cpp.
if(WIN32)
  add_library(schemalift_odbc STATIC ${CMAKE_CURRENT_LIST_DIR}/odbc_session.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/odbc_platform_win32.cpp)
else()
  add_library(schemalift_odbc STATIC ${CMAKE_CURRENT_LIST_DIR}/odbc_session.cpp ${CMAKE_CURRENT_LIST_DIR}/freetds_conf.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/odbc_platform_posix.cpp)
endif()
target_include_directories(schemalift_odbc PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(schemalift_odbc PUBLIC schemalift_host ${SCHEMALIFT_ODBC_LIBRARIES})
schemalift_warnings(schemalift_odbc)

if(NOT CMAKE_CROSSCOMPILING)
  add_executable(odbc_session_test ${CMAKE_CURRENT_LIST_DIR}/tests/odbc_session_test.cpp)
  target_link_libraries(odbc_session_test PRIVATE schemalift_odbc test_server_support GTest::gtest_main)
  schemalift_needs_test_server(odbc_session_test)
  gtest_discover_tests(odbc_session_test DISCOVERY_TIMEOUT 60)
endif()

# The tool's own settings: the login password, the ODBC driver, the package source directory.
# Where they live is the platform's: tool_settings_posix.cpp or tool_settings_win32.cpp.
if(WIN32)
  add_library(schemalift_tool_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/tool_settings.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/tool_settings_win32.cpp)
  target_link_libraries(schemalift_tool_settings PUBLIC crypt32 shell32 ole32 advapi32)
else()
  add_library(schemalift_tool_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/tool_settings.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/tool_settings_posix.cpp)
endif()
target_link_libraries(schemalift_tool_settings PUBLIC schemalift_odbc schemalift_host)
schemalift_warnings(schemalift_tool_settings)

if(NOT CMAKE_CROSSCOMPILING)
  add_executable(tool_settings_test ${CMAKE_CURRENT_LIST_DIR}/tests/tool_settings_test.cpp)
  target_link_libraries(tool_settings_test PRIVATE schemalift_tool_settings test_server_support GTest::gtest_main)
  gtest_discover_tests(tool_settings_test DISCOVERY_TIMEOUT 60)
endif()
