# gustwick.exe through the whole cycle against the simulated Windows Runtime
# (sim/winrt): one CTest test per suite and per failure row, so that they run
# in parallel and a failure names its row.
add_executable(windows_cycle_test windows_cycle_test.cpp)
target_link_libraries(windows_cycle_test PRIVATE
    gustwick_hostlane GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(windows_cycle_test PRIVATE GUSTWICK_EXE="$<TARGET_FILE:gustwick>")
add_dependencies(windows_cycle_test gustwick)
set(_rows
    WatcherFactory ActivateInstance DeviceFactory BufferFactory put_ScanningMode add_Received add_Stopped StartRadioOff Start StartOther Stop
    FromBluetoothAddressAsync GetGattServicesWithCacheModeAsync
    GetCharacteristicsForUuidWithCacheModeAsync add_ValueChanged get_CharacteristicProperties
    WriteClientCharacteristicConfigurationDescriptorAsync Create WriteValueWithOptionAsync)
set(_filters WindowsCycle.* WindowsRadio.* WindowsLookup.* WindowsHang.* WindowsRelease.*)
foreach(row ${_rows})
    list(APPEND _filters Rows/WindowsFailure.*/${row})
endforeach()
winrt_sim_tests(windows_cycle_test ${_filters})
