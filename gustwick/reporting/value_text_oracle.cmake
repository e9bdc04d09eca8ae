# Checks value text against an independent formatter, Python's repr() of the
# widened reading: special classes and a million random patterns under CTest,
# and every one of the 2^32 patterns on demand (target value_text_exhaustive,
# not part of the test run: it takes over an hour on two cores).
if(NOT GUSTWICK_TESTS OR CMAKE_CROSSCOMPILING)
    return()
endif()

find_program(GUSTWICK_PYTHON3 python3 HINTS /usr/bin)
if(NOT GUSTWICK_PYTHON3)
    message(STATUS "python3 not found: value text oracle test not registered")
    return()
endif()

add_executable(value_text_dump value_text_dump.cpp)
target_link_libraries(value_text_dump PRIVATE gustwick_reporting)

set(value_text_oracle_script ${CMAKE_CURRENT_SOURCE_DIR}/value_text_oracle.py)

add_test(NAME value_text_oracle
         COMMAND ${GUSTWICK_PYTHON3} ${value_text_oracle_script} $<TARGET_FILE:value_text_dump>
                 --random 1000000 --seed 20240611)
set_tests_properties(value_text_oracle PROPERTIES TIMEOUT 120)

add_custom_target(value_text_exhaustive
    COMMAND ${GUSTWICK_PYTHON3} ${value_text_oracle_script} $<TARGET_FILE:value_text_dump>
            --exhaustive
    DEPENDS value_text_dump
    USES_TERMINAL
    COMMENT "Checking the value text of all 2^32 patterns against Python's repr()")
