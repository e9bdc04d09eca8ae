# Checks that the gustwick binary needs no C++ library at run time: its NEEDED
# list holds only the C library's parts and libsystemd. Prints that list and
# the newest GLIBC_ symbol version the binary needs.
#
#   cmake -DBINARY=<gustwick> -DOBJDUMP=<objdump> -P portable_binary_test.cmake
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

set(allowed libc.so.6 libm.so.6 libsystemd.so.0 ld-linux-x86-64.so.2)
foreach(library IN LISTS needed)
    if(library MATCHES "^lib(stdc\\+\\+|gcc_s|sdbus-c\\+\\+)")
        message(FATAL_ERROR "${BINARY} needs the C++ library ${library}")
    endif()
    if(NOT library IN_LIST allowed)
        message(FATAL_ERROR "${BINARY} needs ${library}, which is neither the C library nor libsystemd")
    endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -T "${BINARY}" OUTPUT_VARIABLE symbols)
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${symbols}")
list(REMOVE_DUPLICATES versions)
set(newest "")
foreach(version IN LISTS versions)
    string(REPLACE "GLIBC_" "" number "${version}")
    if(newest STREQUAL "" OR number VERSION_GREATER newest)
        set(newest "${number}")
    endif()
endforeach()
message(STATUS "newest symbol version needed: GLIBC_${newest}")
