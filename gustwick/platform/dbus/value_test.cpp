/*
 * Exercises the D-Bus value layer in both directions: C++ values go into a message with << and
 * come back with read<T>(), and must be equal in value and type. The fixture's written() turns a
 * message just filled into one that can be read; its tests then read in the order of writing,
 * because the body is a sequence with one read position. Variants are also tested by themselves,
 * without a bus. The last test asks for types the body does not hold and expects a D-Bus error by
 * name.
 */
#include "gustwick/platform/dbus/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "gustwick/platform/dbus/connection.h"
#include "tests/fakes/private_bus.h"

namespace gustwick::platform::dbus {
namespace {

using Dict = std::map<std::string, Variant>;

class ValueTest : public ::testing::Test {
protected:
    // A message written with `fill`, sealed and rewound for reading as a
    // received one would be.
    Message written(const std::function<void(Message&)>& fill) {
        Message message = connection_.new_signal("/test", "org.gustwick.Test", "Values");
        fill(message);
        // sd-bus refuses to read a message that is not sealed, and sealing ends the writing, so
        // this comes after fill() and before the rewind. EXPECT rather than ASSERT, since ASSERT's
        // bare return does not compile in a function that returns a value.
        EXPECT_GE(sd_bus_message_seal(message.raw(), 1, 0), 0);
        message.rewind();
        return message;
    }

    // Declared before connection_, whose initializer calls it; for the same reason it is destroyed
    // after the connection.
    platform::bluez::testing::PrivateBus bus_;
    Connection connection_ = bus_.connect();
};

TEST_F(ValueTest, TypedValuesRoundTrip) {
    const std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xff};
    const std::vector<std::string> words{"le", "", "a b"};
    // Variant(Variant(x)) is just x in C++, so it takes nesting() to put a variant inside a
    // variant.
    const Dict options{{"type", Variant(std::string("command"))},
                       {"offset", Variant(std::uint16_t{3})},
                       {"nested", Variant::nesting(Variant(std::int16_t{-60}))}};
    const std::map<ObjectPath, std::map<std::string, Dict>> objects{
        {ObjectPath("/org/bluez/hci0"), {{"org.bluez.Adapter1", {{"Powered", Variant(true)}}}}}};
    const std::tuple<std::int32_t, std::string, double> record{-7, "x", 0.5};

    Message message = written([&](Message& m) {
        // A wrong width or sign would show in these numbers: 4000000000 taken as a signed 32-bit
        // value would be -294967296. -2.25 is exact in binary, so comparing it with == is sound.
        m << true << std::uint8_t{200} << std::int16_t{-32768} << std::uint16_t{65535}
          << std::int32_t{-1} << std::uint32_t{4000000000U}
          << std::numeric_limits<std::int64_t>::min() << std::uint64_t{1} << -2.25
          << std::string("text") << ObjectPath("/a/b") << Signature("a{sv}");
        m << bytes << words << options << objects << record;
    });

    EXPECT_EQ(message.read<bool>(), true);
    EXPECT_EQ(message.read<std::uint8_t>(), 200);
    EXPECT_EQ(message.read<std::int16_t>(), -32768);
    EXPECT_EQ(message.read<std::uint16_t>(), 65535);
    EXPECT_EQ(message.read<std::int32_t>(), -1);
    EXPECT_EQ(message.read<std::uint32_t>(), 4000000000U);
    EXPECT_EQ(message.read<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(message.read<std::uint64_t>(), 1U);
    EXPECT_EQ(message.read<double>(), -2.25);
    EXPECT_EQ(message.read<std::string>(), "text");
    EXPECT_EQ(message.read<ObjectPath>(), "/a/b");
    EXPECT_EQ(message.read<Signature>(), "a{sv}");
    EXPECT_EQ(message.read<std::vector<std::uint8_t>>(), bytes);
    EXPECT_EQ(message.read<std::vector<std::string>>(), words);
    EXPECT_EQ(message.read<Dict>(), options);
    // Read into a variable first: the commas between the template arguments would otherwise split
    // the macro's arguments.
    const auto read_objects = message.read<std::map<ObjectPath, std::map<std::string, Dict>>>();
    EXPECT_EQ(read_objects, objects);
    const auto read_record = message.read<std::tuple<std::int32_t, std::string, double>>();
    EXPECT_EQ(read_record, record);
    // Nothing may be left over, so no read above took less than was written for it.
    EXPECT_TRUE(message.at_end());
}

TEST_F(ValueTest, VariantsKeepTheirTypeThroughAMessage) {
    // As D-Bus signatures: b, y, n, s, o, ay, as, a{sv}, a{qv}, (si) and v.
    const std::vector<Variant> values{
        Variant(true),
        Variant(std::uint8_t{7}),
        Variant(std::int16_t{-60}),
        Variant(std::string("T410i")),
        Variant(ObjectPath("/org/bluez/hci0")),
        Variant(std::vector<std::uint8_t>{0x56, 0x0c}),
        Variant(std::vector<std::string>{"notify"}),
        Variant(Dict{{"Transport", Variant(std::string("le"))}}),
        Variant(std::map<std::uint16_t, Variant>{{0xffff, Variant(std::vector<std::uint8_t>{1})}}),
        Variant(std::tuple<std::string, std::int32_t>{"a", 1}),
        Variant::nesting(Variant(std::uint32_t{4})),
    };
    Message message = written([&](Message& m) {
        for (const Variant& value : values) m << value;
    });
    for (const Variant& expected : values) {
        const Variant read = message.read<Variant>();
        EXPECT_EQ(read.signature(), expected.signature());
        EXPECT_TRUE(read == expected) << expected.signature();
    }
}

TEST(VariantTest, ReadsOnlyAsTheTypeItHolds) {
    const Variant path(ObjectPath("/org/bluez"));
    EXPECT_EQ(path.signature(), "o");
    EXPECT_TRUE(path.holds<ObjectPath>());
    EXPECT_FALSE(path.holds<std::string>());
    // as() answers a mismatch with nullopt where get() throws, and an object path does not pass
    // for a string although both are text.
    EXPECT_EQ(path.as<std::string>(), std::nullopt);
    EXPECT_EQ(path.as<ObjectPath>(), ObjectPath("/org/bluez"));
    EXPECT_THROW(path.get<bool>(), Error);

    const Variant rssi(std::int16_t{-127});
    // No widening: -127 would fit an int32, but the held type is int16, so the answer is nullopt.
    EXPECT_EQ(rssi.as<std::int32_t>(), std::nullopt);
    EXPECT_EQ(rssi.get<std::int16_t>(), -127);
    EXPECT_TRUE(Variant().empty());
    const Variant nested = Variant::nesting(Variant(std::int16_t{-60}));
    EXPECT_EQ(nested.signature(), "v");
    EXPECT_EQ(nested.get<Variant>().get<std::int16_t>(), -60);
    EXPECT_FALSE(Variant(std::int16_t{1}) == Variant(std::uint16_t{1}));
}

TEST_F(ValueTest, AWrongTypeOrAShortBodyIsAnErrorNotACrash) {
    struct Case {
        const char* name;
        std::function<void(Message&)> fill;
        std::function<void(Message&)> read;
    };
    // The int32-keyed dict is empty, so no key can give the mismatch away: it has to come from the
    // container's type, a{iv} against a{sv}.
    const std::vector<Case> cases{
        {"string read as int32", [](Message& m) { m << std::string("x"); },
         [](Message& m) { m.read<std::int32_t>(); }},
        {"past the end", [](Message& m) { m << std::int32_t{1}; },
         [](Message& m) {
             // Takes the only value in the body; the next read finds nothing left.
             m.read<std::int32_t>();
             m.read<std::int32_t>();
         }},
        {"variant read as a dict", [](Message& m) { m << Variant(std::string("x")); },
         [](Message& m) { m.read<Dict>(); }},
        {"dict of another key type", [](Message& m) { m << std::map<std::int32_t, Variant>{}; },
         [](Message& m) { m.read<Dict>(); }},
        {"bytes read as strings", [](Message& m) { m << std::vector<std::uint8_t>{1}; },
         [](Message& m) { m.read<std::vector<std::string>>(); }},
    };
    for (const Case& entry : cases) {
        // A new message for each case, so that none starts where a failed read left off.
        Message message = written(entry.fill);
        // A try block rather than EXPECT_THROW, because the error's name is checked too.
        try {
            entry.read(message);
            ADD_FAILURE() << entry.name << ": no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.name(), "org.freedesktop.DBus.Error.InvalidArgs") << entry.name;
        }
    }
}

}  // namespace
}  // namespace gustwick::platform::dbus
