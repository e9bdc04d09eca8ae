/*
 * Checks which address is reported for the system bus with the environment variable unset, set and
 * set to nothing. Each case changes the real process environment through a scoped helper, and no
 * bus is contacted.
 */
#include "gustwick/platform/dbus/connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace gustwick::platform::dbus {
namespace {

// Sets or unsets DBUS_SYSTEM_BUS_ADDRESS for one case, restoring it after.
class SystemBusVariable {
public:
    explicit SystemBusVariable(const std::optional<std::string>& value) {
        // Copies the old value before set() runs, as changing the variable may invalidate the
        // pointer getenv returned. An unset variable leaves previous_ empty, and the destructor
        // then unsets it again.
        if (const char* old = ::getenv(name)) previous_ = old;
        set(value);
    }
    ~SystemBusVariable() { set(previous_); }
    SystemBusVariable(const SystemBusVariable&) = delete;
    SystemBusVariable& operator=(const SystemBusVariable&) = delete;

private:
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    static constexpr const char* name = "DBUS_SYSTEM_BUS_ADDRESS";
    std::optional<std::string> previous_;
};

TEST(ConnectionTest, SystemAddressIsTheOneSdBusTries) {
    struct Case {
        std::optional<std::string> variable;
        std::string address;
    };
    const Case cases[] = {
        {std::nullopt, "unix:path=/run/dbus/system_bus_socket"},
        {"unix:path=/tmp/other-bus", "unix:path=/tmp/other-bus"},
        {"", ""},  // set but empty: sd-bus tries it as it is
    };
    for (const Case& c : cases) {
        // Scoped to one pass of the loop, so the variable is restored before the next case.
        const SystemBusVariable variable(c.variable);
        EXPECT_EQ(Connection::system_address(), c.address) << c.variable.value_or("(unset)");
    }
}

}  // namespace
}  // namespace gustwick::platform::dbus
