# Stands in for GoogleTest's package configuration in the cross-builds: the
# targets GTest::gtest and GTest::gtest_main already exist, built from source
# by cmake/cross_gtest.cmake.
if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gtest_main)
    set(GTest_FOUND FALSE)
    set(GTest_NOT_FOUND_MESSAGE "include cmake/cross_gtest.cmake before find_package(GTest)")
endif()
