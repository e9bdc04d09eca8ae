# The Windows platform: the host's channel library (hostlane, a named-pipe
# client) and the WinRT Bluetooth LE facility.
add_library(gustwick_hostlane STATIC hostlane.cpp)
target_include_directories(gustwick_hostlane PUBLIC ${PROJECT_SOURCE_DIR})

gustwick_test(hostlane_test hostlane_test.cpp LIBS gustwick_hostlane)

# The WinRT Bluetooth LE facility: make_platform_facility() on Windows.
find_package(Threads REQUIRED)
add_library(gustwick_backend STATIC
    winrt_ble.cpp winrt_com.cpp winrt_buffer.cpp winrt_event_queue.cpp winrt_seen_devices.cpp)
target_include_directories(gustwick_backend PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(gustwick_backend PUBLIC gustwick_ble Threads::Threads runtimeobject ole32 uuid)

gustwick_test(winrt_iid_test winrt_iid_test.cpp LIBS gustwick_backend)
gustwick_test(winrt_com_test winrt_com_test.cpp LIBS gustwick_backend)
gustwick_test(winrt_buffer_test winrt_buffer_test.cpp LIBS gustwick_backend)
gustwick_test(winrt_event_queue_test winrt_event_queue_test.cpp LIBS gustwick_backend)
gustwick_test(winrt_seen_devices_test winrt_seen_devices_test.cpp LIBS gustwick_backend)
gustwick_test(winrt_async_test winrt_async_test.cpp LIBS gustwick_backend)
gustwick_test(winrt_ble_test winrt_ble_test.cpp LIBS gustwick_backend)

# gustwick.exe end to end under wine, with the test's own host pipe.
if(GUSTWICK_TESTS)
    gustwick_test(windows_e2e_test windows_e2e_test.cpp LIBS gustwick_hostlane)
    target_compile_definitions(windows_e2e_test PRIVATE GUSTWICK_EXE="$<TARGET_FILE:gustwick>")
    add_dependencies(windows_e2e_test gustwick)
    # Both use the channel of the empty instance id.
    set_tests_properties(windows_e2e_test PROPERTIES RESOURCE_LOCK gustwick_channel_of_no_id)
endif()
