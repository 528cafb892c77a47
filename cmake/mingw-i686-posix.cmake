# The i686 mingw-w64 toolchain with the POSIX thread model (std::mutex, std::thread): used by
# the Windows build of the upgrade tool, whose tests link GoogleTest. winpthread is linked in
# statically with the other runtimes.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake)
set(CMAKE_C_COMPILER ${MINGW_I686_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_I686_PREFIX}-g++-posix)
