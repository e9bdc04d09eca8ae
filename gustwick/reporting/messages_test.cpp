/*
 * Compares built messages with literal expected texts. A parameterised table takes in the seven
 * constructors, and a separate test deals with a payload that holds a line feed and a null. The
 * messages are built while the table is set up, so the parameterised body only has to compare two
 * strings.
 */
#include "gustwick/reporting/messages.h"

#include <gtest/gtest.h>

#include <limits>

namespace gustwick::reporting {
namespace {

struct MessageCase {
    std::string built;
    std::string expected;
};

class MessagesTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessagesTest, BuildsKindColonPayloadVerbatim) {
    EXPECT_EQ(GetParam().built, GetParam().expected);
}

// 23.4F is not exact as a float, so its text shows the digits of the widened value,
// 23.399999618530273, while 21.5F and 100.0F are exact and stay short.
INSTANTIATE_TEST_SUITE_P(
    Vocabulary, MessagesTest,
    ::testing::Values(
        MessageCase{messages::waiting_for("T410i"), "Waiting for:T410i"},
        MessageCase{messages::waiting_for(""), "Waiting for:"},
        MessageCase{messages::found("T410i 0815"), "Found:T410i 0815"},
        MessageCase{messages::found(" padded  "), "Found: padded  "},
        MessageCase{messages::connected("T410i Küche ✓"), "Connected:T410i Küche ✓"},
        MessageCase{messages::disconnected("T410i"), "Disconnected:T410i"},
        MessageCase{messages::disconnected(""), "Disconnected:"},
        MessageCase{messages::error(""), "Error:"},
        MessageCase{messages::error("org.bluez.Error.Failed: le-connection-abort-by-local"),
                    "Error:org.bluez.Error.Failed: le-connection-abort-by-local"},
        MessageCase{messages::temperature(21.5F), "Temperature:21.5"},
        MessageCase{messages::temperature(23.4F), "Temperature:23.399999618530273"},
        MessageCase{messages::velocity(100.0F), "Velocity:100.0"},
        MessageCase{messages::velocity(-0.0F), "Velocity:-0.0"},
        MessageCase{messages::velocity(std::numeric_limits<float>::quiet_NaN()), "Velocity:nan"},
        MessageCase{messages::velocity(-std::numeric_limits<float>::infinity()), "Velocity:-inf"}));

TEST(MessagesTest, KeepsEmbeddedBytesOfAPayload) {
    // The message itself is verbatim; only the stdout line neutralises line breaks.
    const std::string name("T410i\nVelocity:99.0\0x", 22);
    // The name was built with an explicit length, which carries it past its embedded null. From a
    // plain C string it would have ended there.
    EXPECT_EQ(messages::found(name), "Found:" + name);
}

}  // namespace
}  // namespace gustwick::reporting
