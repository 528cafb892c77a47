# The Windows program in the main build: schemalift_v10.exe, dbdat.exe and the command line
# schemalift.exe cross-built by
# upgrade_tool/win32 (mingw-w64, i686) in their own binary directory and installed into bin/,
# and their tests: the import tables, the unit tests under Wine and the real program under Wine
# on Xvfb against the test server.
find_program(SCHEMALIFT_MINGW_CXX i686-w64-mingw32-g++-posix)
find_program(SCHEMALIFT_MINGW_OBJDUMP i686-w64-mingw32-objdump)
find_program(SCHEMALIFT_WINE wine)
if(NOT SCHEMALIFT_MINGW_CXX OR NOT SCHEMALIFT_MINGW_OBJDUMP)
  message(FATAL_ERROR "schemalift_v10.exe needs mingw-w64 for i686 (scripts/install-deps, list "
                      "scripts/deps/dll.apt), or configure with -DSCHEMALIFT_WITH_WINDOWS=OFF")
endif()

include(ExternalProject)
set(windows_dir ${CMAKE_BINARY_DIR}/upgrade_tool-mingw)
set(windows_out ${windows_dir}/out)
ExternalProject_Add(schemalift_windows
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  BINARY_DIR ${windows_dir}
  PREFIX ${windows_dir}/external
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686-posix.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${CMAKE_BINARY_DIR}
    -DSCHEMALIFT_DEVELOPER=${SCHEMALIFT_DEVELOPER}
  # The machine is shared: the cross build keeps to four jobs like the main one.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 4
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS
    ${windows_out}/schemalift_v10.exe
    ${windows_out}/dbdat.exe
    ${windows_out}/windows_unit_tests.exe
    ${windows_out}/window_probe.exe
    ${windows_out}/schemalift_v10_set_password.exe
    ${windows_out}/schemalift.exe
    ${CMAKE_BINARY_DIR}/bin/schemalift_v10_set_password.exe
    ${CMAKE_BINARY_DIR}/bin/schemalift.exe
    ${CMAKE_BINARY_DIR}/bin/schemalift_v10.exe
    ${CMAKE_BINARY_DIR}/bin/dbdat.exe)

set(windows_tests ${CMAKE_CURRENT_LIST_DIR}/tests/wine)
add_test(NAME windows.pe_imports
  COMMAND ${windows_tests}/check_imports.sh ${SCHEMALIFT_MINGW_OBJDUMP}
          ${CMAKE_BINARY_DIR}/bin/schemalift_v10.exe ${CMAKE_BINARY_DIR}/bin/dbdat.exe
          ${CMAKE_BINARY_DIR}/bin/schemalift_v10_set_password.exe ${CMAKE_BINARY_DIR}/bin/schemalift.exe)

if(NOT SCHEMALIFT_WINE)
  message(WARNING "wine not found: the tests of the Windows program under Wine are not registered")
  return()
endif()

# One Wine prefix for the run, made once; the tests that write its registry run one at a time.
set(SCHEMALIFT_WINE_PREFIX ${CMAKE_BINARY_DIR}/windows-wine/prefix)
add_test(NAME windows_wine.prefix COMMAND ${windows_tests}/wine_prefix.sh ${SCHEMALIFT_WINE_PREFIX})
set_tests_properties(windows_wine.prefix PROPERTIES FIXTURES_SETUP windows_wine TIMEOUT 300)

add_test(NAME windows_wine.unit_tests
  COMMAND ${windows_tests}/run.sh ${SCHEMALIFT_WINE_PREFIX} ${windows_out}/windows_unit_tests.exe)
set_tests_properties(windows_wine.unit_tests PROPERTIES
  FIXTURES_REQUIRED windows_wine RESOURCE_LOCK windows_wine_registry TIMEOUT 300)

# The storing step schemalift_v10_set_password.exe refuses passwords that cannot log in.
add_test(NAME windows_wine.set_password_refuses_passwords_that_cannot_log_in
  COMMAND python3 ${CMAKE_SOURCE_DIR}/testing/e2e/windows_password_test.py --build ${CMAKE_BINARY_DIR}
          --prefix ${SCHEMALIFT_WINE_PREFIX}
          WindowsPassword.test_passwords_that_cannot_log_in_are_refused_and_the_stored_one_stays)
set_tests_properties(windows_wine.set_password_refuses_passwords_that_cannot_log_in PROPERTIES
  FIXTURES_REQUIRED windows_wine RESOURCE_LOCK windows_wine_registry TIMEOUT 300)

# The real schemalift_v10.exe under Wine on Xvfb, driven by keyboard against the test server;
# its screenshot lands in windows-wine/ of the build tree.
if(TARGET tds_testserver)
  foreach(case window_on_screen two_pass_upgrade_then_second_start unreachable_server wrong_password
               reports_of_a_two_pass_upgrade session_encryption_and_program_name
               rebuild_transaction_lost_and_quoted_identifier_off)
    add_test(NAME windows_e2e.${case}
             COMMAND python3 ${CMAKE_SOURCE_DIR}/testing/e2e/windows_session_test.py --build ${CMAKE_BINARY_DIR}
                     --prefix ${SCHEMALIFT_WINE_PREFIX} WindowsUserSession.test_${case})
    set_tests_properties(windows_e2e.${case} PROPERTIES FIXTURES_REQUIRED windows_wine
                         RESOURCE_LOCK windows_wine_registry TIMEOUT 600 LABELS e2e)
  endforeach()
endif()
