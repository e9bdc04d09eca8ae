# GoogleTest for the cross-builds (Windows, Linux on ARM). Debian's
# libgtest-dev holds libraries for the build machine only, so GoogleTest is
# built from the sources of Debian's googletest package with the cross
# compiler; find_package(GTest) then finds these targets through the stub
# package configuration beside this file.
set(GUSTWICK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${GUSTWICK_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${GUSTWICK_GTEST_SOURCE}: install the googletest package")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${GUSTWICK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross_gtest CACHE PATH "" FORCE)
