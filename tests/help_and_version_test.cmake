# The built binary answers --help and --version, each as the sole argument,
# and takes either as a positional argument beside another.
#
#   cmake -DBINARY=<gustwick> -DVERSION_FILE=<version.txt> -DDEMO=<scripts/demo>
#         -P help_and_version_test.cmake

execute_process(COMMAND "${BINARY}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help
    ERROR_VARIABLE errors TIMEOUT 10)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "--help: status ${status}, standard error '${errors}'")
endif()
foreach(expected "^Usage: gustwick \\[instance_id \\[match_string\\]\\]\n" "\n  Waiting for:"
        "\n  Velocity:" "\n  Error:" "man gustwick")
    if(NOT help MATCHES "${expected}")
        message(FATAL_ERROR "--help does not match '${expected}':\n${help}")
    endif()
endforeach()

file(READ "${VERSION_FILE}" version)
string(STRIP "${version}" version)
execute_process(COMMAND "${BINARY}" --version RESULT_VARIABLE status OUTPUT_VARIABLE shown
    ERROR_VARIABLE errors TIMEOUT 10)
if(NOT status EQUAL 0 OR NOT shown STREQUAL "gustwick ${version}\n" OR NOT errors STREQUAL "")
    message(FATAL_ERROR "--version: status ${status}, printed '${shown}' (want 'gustwick ${version}'),"
                        " standard error '${errors}'")
endif()

# Beside another argument it is the instance id: the search for the prefix starts
# (against a bus that is not there, so that it only reports).
set(ENV{DBUS_SYSTEM_BUS_ADDRESS} "unix:path=/nonexistent/gustwick-help-test")
execute_process(COMMAND "${BINARY}" --help T410x OUTPUT_VARIABLE started TIMEOUT 1)
if(NOT started MATCHES "^Waiting for:T410x\n")
    message(FATAL_ERROR "'--help T410x' did not search for T410x:\n${started}")
endif()

# scripts/demo answers --help itself instead of searching for "--help".
execute_process(COMMAND "${DEMO}" --help RESULT_VARIABLE status OUTPUT_VARIABLE demo_help
    ERROR_VARIABLE errors TIMEOUT 10)
if(NOT status EQUAL 0 OR NOT demo_help MATCHES "^usage: scripts/demo " OR NOT errors STREQUAL "")
    message(FATAL_ERROR "scripts/demo --help: status ${status}, printed '${demo_help}', "
                        "standard error '${errors}'")
endif()
