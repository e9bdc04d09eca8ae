# Checks that a gustwick binary runs on every Linux system with a C library
# from MAX_GLIBC on: its NEEDED list holds only the C library's parts,
# libgcc_s.so.1 and libsystemd (no C++ library), and no symbol it needs from
# the C library is newer than GLIBC_<MAX_GLIBC>, nor any from libgcc_s.so.1
# newer than GCC_<MAX_GCC>. Prints that list and the newest versions needed.
# Without MAX_GLIBC and MAX_GCC it checks NEEDED and only prints the versions.
#
#   cmake -DBINARY=<gustwick> -DOBJDUMP=<objdump> [-DMAX_GLIBC=2.34 -DMAX_GCC=7.0.0]
#         -P portable_binary_test.cmake
cmake_minimum_required(VERSION 3.22)  # IN_LIST and the other current policies

execute_process(COMMAND "${OBJDUMP}" -p "${BINARY}" OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -p ${BINARY} failed")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed_lines "${headers}")
set(needed "")
foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE "NEEDED +" "" library "${line}")
    list(APPEND needed "${library}")
endforeach()
message(STATUS "NEEDED: ${needed}")
if(needed STREQUAL "")
    message(FATAL_ERROR "no NEEDED entries read from ${BINARY}")
endif()

# libgcc_s.so.1 is GCC's unwinder, a C library with one soname since GCC 3.0
# that every glibc system installs with the C library; linked shared, it
# brings an unwinder built for that system's C library (the static one of a
# newer build needs GLIBC_2.35).
# The loader's name is the architecture's: amd64, arm64, armhf.
set(allowed libc.so.6 libm.so.6 libgcc_s.so.1 libsystemd.so.0
    ld-linux-x86-64.so.2 ld-linux-aarch64.so.1 ld-linux-armhf.so.3)
foreach(library IN LISTS needed)
    if(library MATCHES "^lib(stdc\\+\\+|c\\+\\+|c\\+\\+abi|sdbus-c\\+\\+)\\.so")
        message(FATAL_ERROR "${BINARY} needs the C++ library ${library}")
    endif()
    if(NOT library IN_LIST allowed)
        message(FATAL_ERROR "${BINARY} needs ${library}, which is neither the C library, libgcc_s nor libsystemd")
    endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -T "${BINARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -T ${BINARY} failed")
endif()
string(REPLACE "\n" ";" symbol_lines "${symbols}")

# check_versions(<prefix> <limit>): prints the newest <prefix>_ version that
# an undefined symbol needs; fails naming each symbol newer than <limit>.
function(check_versions prefix limit)
    set(newest "")
    set(too_new "")
    foreach(line IN LISTS symbol_lines)
        # "0000000000000000      DF *UND*  0000000000000000 (GLIBC_2.34) __libc_start_main"
        if(NOT line MATCHES "\\*UND\\*.*[ (]${prefix}_([0-9]+(\\.[0-9]+)*)\\)? +([^ ]+)$")
            continue()
        endif()
        set(number "${CMAKE_MATCH_1}")
        set(symbol "${CMAKE_MATCH_3}")
        if(newest STREQUAL "" OR number VERSION_GREATER newest)
            set(newest "${number}")
        endif()
        if(NOT limit STREQUAL "" AND number VERSION_GREATER limit)
            list(APPEND too_new "${symbol} (${prefix}_${number})")
        endif()
    endforeach()
    if(newest STREQUAL "")
        message(STATUS "no ${prefix}_ symbol version needed")
    else()
        message(STATUS "newest symbol version needed: ${prefix}_${newest}")
    endif()
    if(too_new)
        list(JOIN too_new ", " too_new)
        message(FATAL_ERROR "${BINARY} needs symbols newer than ${prefix}_${limit}: ${too_new}")
    endif()
endfunction()

check_versions(GLIBC "${MAX_GLIBC}")
check_versions(GCC "${MAX_GCC}")
