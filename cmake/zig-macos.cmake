# Cross-builds for macOS (11.0 and later) with the Zig toolchain, which brings
# the C library headers, libSystem stubs, libc++ and a Mach-O linker. The
# system frameworks come from the hand-written stubs in packaging/macos/sdk-stubs.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#         -DGUSTWICK_ZIG=/path/to/zig -DGUSTWICK_MACOS_ARCH=arm64|x86_64 ...
#
# One architecture per build directory; scripts/build-macos joins them.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)

# The try_compile projects run this file again: they get the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GUSTWICK_ZIG GUSTWICK_MACOS_ARCH GUSTWICK_ZIG_WRAPPERS)

if(NOT GUSTWICK_ZIG)
    find_program(GUSTWICK_ZIG zig REQUIRED)
endif()
if(NOT GUSTWICK_MACOS_ARCH)
    set(GUSTWICK_MACOS_ARCH arm64)
endif()
if(GUSTWICK_MACOS_ARCH STREQUAL "arm64")
    set(zig_target aarch64-macos.11.0)
elseif(GUSTWICK_MACOS_ARCH STREQUAL "x86_64")
    set(zig_target x86_64-macos.11.0)
else()
    message(FATAL_ERROR "GUSTWICK_MACOS_ARCH must be arm64 or x86_64, not ${GUSTWICK_MACOS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${GUSTWICK_MACOS_ARCH})

# CMake takes a compiler as one program: small scripts put zig's subcommand
# and the target in front of the arguments.
if(NOT GUSTWICK_ZIG_WRAPPERS)
    set(GUSTWICK_ZIG_WRAPPERS ${CMAKE_BINARY_DIR}/zig-wrappers)
    foreach(tool cc c++ ar ranlib)
        set(target_args "")
        if(tool MATCHES "^c")
            set(target_args " -target ${zig_target}")
        endif()
        file(WRITE ${GUSTWICK_ZIG_WRAPPERS}/${tool}
            "#!/bin/sh\nexec '${GUSTWICK_ZIG}' ${tool}${target_args} \"$@\"\n")
        file(CHMOD ${GUSTWICK_ZIG_WRAPPERS}/${tool}
            PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
endif()
set(CMAKE_C_COMPILER ${GUSTWICK_ZIG_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${GUSTWICK_ZIG_WRAPPERS}/c++)
set(CMAKE_OBJCXX_COMPILER ${GUSTWICK_ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${GUSTWICK_ZIG_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${GUSTWICK_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "")
# CMake asks for Apple's install_name_tool; LLVM's does its job.
file(GLOB gustwick_install_name_tools /usr/bin/llvm-install-name-tool /usr/bin/llvm-install-name-tool-*)
list(SORT gustwick_install_name_tools COMPARE NATURAL ORDER DESCENDING)
if(gustwick_install_name_tools)
    list(GET gustwick_install_name_tools 0 gustwick_install_name_tool)
    set(CMAKE_INSTALL_NAME_TOOL ${gustwick_install_name_tool} CACHE FILEPATH "")
endif()

# The target fixes the architecture and the deployment version; there is no
# SDK to point at.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# Manual retain and release, as on the GNUstep runtime the tests use.
set(CMAKE_OBJCXX_FLAGS_INIT "-fno-objc-arc")

# CoreBluetooth.framework, Foundation.framework and libobjc from the stubs.
get_filename_component(gustwick_sdk_stubs ${CMAKE_CURRENT_LIST_DIR}/../packaging/macos/sdk-stubs ABSOLUTE)
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-F${gustwick_sdk_stubs} -L${gustwick_sdk_stubs}")
endforeach()
set(CMAKE_FRAMEWORK_PATH ${gustwick_sdk_stubs})

# Nothing of the build host's libraries or headers.
set(CMAKE_FIND_ROOT_PATH ${gustwick_sdk_stubs})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
