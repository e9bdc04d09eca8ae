# The Windows host channel over hostlane (gustwick/platform/hostlane/).
add_library(gustwick_host_channel STATIC host_channel.cpp)
target_include_directories(gustwick_host_channel PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(gustwick_host_channel PUBLIC gustwick_hostlane gustwick_logging)

gustwick_test(host_channel_test host_channel_test.cpp LIBS gustwick_host_channel gustwick_reporting)
if(GUSTWICK_TESTS)
    # Shares the channel of the empty instance id with windows_e2e_test.
    set_tests_properties(host_channel_test PROPERTIES RESOURCE_LOCK gustwick_channel_of_no_id)
endif()
