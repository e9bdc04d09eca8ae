# Objective-C++ on Linux, for the CoreBluetooth backend and the simulated
# CoreBluetooth it is tested against: clang++ (GCC's Objective-C++ front end
# crashes on lambdas in methods) over GCC's Objective-C runtime and
# GNUstep's Foundation, with the same libstdc++ as the rest of the build.
# Defines gustwick_gnustep, the flags and libraries of such code.
if(NOT CMAKE_OBJCXX_COMPILER)
    find_program(GUSTWICK_CLANGXX NAMES clang++ REQUIRED)
    set(CMAKE_OBJCXX_COMPILER ${GUSTWICK_CLANGXX})
endif()
enable_language(OBJCXX)

# GCC's runtime headers (objc/objc.h) sit in GCC's own include folder, which
# clang does not search; a folder holding only them is added instead.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE gustwick_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${gustwick_gcc_include}/objc/objc.h)
    message(FATAL_ERROR "GCC's Objective-C runtime headers are missing "
        "(${gustwick_gcc_include}/objc): install libobjc-<gcc version>-dev (scripts/install-deps)")
endif()
# Debian 12 keeps GNUstep's headers in /usr/include/GNUstep, Debian 13 in
# the multiarch folder.
find_path(GUSTWICK_GNUSTEP_INCLUDE Foundation/Foundation.h
    PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/GNUstep /usr/include/GNUstep NO_DEFAULT_PATH)
if(NOT GUSTWICK_GNUSTEP_INCLUDE)
    message(FATAL_ERROR "GNUstep's Foundation headers are missing: install libgnustep-base-dev (scripts/install-deps)")
endif()
set(gustwick_objc_include ${PROJECT_BINARY_DIR}/gnustep-include)
file(MAKE_DIRECTORY ${gustwick_objc_include})
file(CREATE_LINK ${gustwick_gcc_include}/objc ${gustwick_objc_include}/objc SYMBOLIC)

add_library(gustwick_gnustep INTERFACE)
target_compile_definitions(gustwick_gnustep INTERFACE
    $<$<COMPILE_LANGUAGE:OBJCXX>:GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1>)
target_compile_options(gustwick_gnustep INTERFACE
    $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fconstant-string-class=NSConstantString
        -fobjc-exceptions -fexceptions -fno-objc-arc -Wno-unused-parameter
        # An @implementation that differs from its declaration in api.h
        # would give the API test its own types: refused instead.
        -Werror=mismatched-parameter-types -Werror=mismatched-return-types>)
target_include_directories(gustwick_gnustep SYSTEM INTERFACE
    $<$<COMPILE_LANGUAGE:OBJCXX>:${GUSTWICK_GNUSTEP_INCLUDE} ${gustwick_objc_include}>)
target_link_libraries(gustwick_gnustep INTERFACE gnustep-base objc)
