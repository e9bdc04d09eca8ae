# The BLE facility on BlueZ over D-Bus, with its tests.
add_library(gustwick_backend STATIC
    bluez_object_cache.cpp
    bluez_signal_filter.cpp
    bluez_bus.cpp
    bluez_proxies.cpp
    bluez_facility.cpp)
target_link_libraries(gustwick_backend PUBLIC gustwick_ble SDBusCpp::sdbus-c++)
# The notification path reads signals with sd-bus itself (see bluez_bus.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(GUSTWICK_BACKEND_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(gustwick_backend PRIVATE PkgConfig::GUSTWICK_BACKEND_LIBSYSTEMD)

gustwick_test(bluez_object_cache_test bluez_object_cache_test.cpp LIBS gustwick_backend)
gustwick_test(bluez_signal_filter_test bluez_signal_filter_test.cpp LIBS gustwick_backend)

if(GUSTWICK_TESTS)
    # A private dbus-daemon and a fake org.bluez on it, for the tests that need a bus.
    find_program(GUSTWICK_DBUS_DAEMON dbus-daemon REQUIRED)
    add_library(gustwick_bluez_fake STATIC bluez_private_bus.cpp bluez_fake_bluez.cpp)
    target_link_libraries(gustwick_bluez_fake PUBLIC gustwick_backend Threads::Threads)
    target_compile_definitions(gustwick_bluez_fake PRIVATE
        GUSTWICK_DBUS_DAEMON="${GUSTWICK_DBUS_DAEMON}"
        GUSTWICK_BLUEZ_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")

    gustwick_test(bluez_bus_test bluez_bus_test.cpp LIBS gustwick_bluez_fake)
    gustwick_test(bluez_facility_test bluez_facility_test.cpp LIBS gustwick_bluez_fake)
endif()
