# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix).
# The -posix compilers are required: the default win32 thread model has no
# std::thread or std::mutex. Programs built here run under wine through
# CMAKE_CROSSCOMPILING_EMULATOR, in a wine prefix kept inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GUSTWICK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GUSTWICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GUSTWICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GUSTWICK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GUSTWICK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Never the home default: a prefix of the build's own, shared by every test
# of the build (creating one takes seconds and about 700 MB).
set(GUSTWICK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "Wine prefix for running the tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${GUSTWICK_WINE_PREFIX})
