/*
 * Manages the reference a Message holds on an sd-bus message and wraps the calls that inspect it.
 * Copies take a further reference and moves leave null behind, which sd-bus accepts when
 * unreferencing. Results that must succeed go through checked() and throw, while the yes/no
 * questions treat a negative result as no.
 */
#include "gustwick/platform/dbus/message.h"

namespace gustwick::platform::dbus {
namespace {

// A string_view must not be built from a null pointer, which sd-bus gives for a header field that
// is absent. The views point into the message and last no longer than it does.
std::string_view text_or_empty(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

Message Message::ref(sd_bus_message* message) {
    return Message(sd_bus_message_ref(message));
}

Message::Message(const Message& other) : message_(sd_bus_message_ref(other.message_)) {}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        // The new reference is taken before the old one is released.
        sd_bus_message* previous = std::exchange(message_, sd_bus_message_ref(other.message_));
        sd_bus_message_unref(previous);
    }
    return *this;
}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        sd_bus_message_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

Message::~Message() {
    sd_bus_message_unref(message_);
}

std::string_view Message::path() const {
    return text_or_empty(sd_bus_message_get_path(message_));
}
std::string_view Message::interface() const {
    return text_or_empty(sd_bus_message_get_interface(message_));
}
std::string_view Message::member() const {
    return text_or_empty(sd_bus_message_get_member(message_));
}
std::string_view Message::sender() const {
    return text_or_empty(sd_bus_message_get_sender(message_));
}
std::string_view Message::signature() const {
    return text_or_empty(sd_bus_message_get_signature(message_, 1));
}

void Message::set_destination(const std::string& destination) {
    checked(sd_bus_message_set_destination(message_, destination.c_str()),
            "Addressing a D-Bus message");
}

bool Message::is_error() const {
    return sd_bus_message_is_method_error(message_, nullptr) > 0;
}

Error Message::error() const {
    const sd_bus_error* error = sd_bus_message_get_error(message_);
    if (error == nullptr) return Error("org.freedesktop.DBus.Error.Failed", "not an error reply");
    return Error::from(*error, -EIO);
}

bool Message::at_end() const {
    // The 1 asks about the whole body, not just the container entered last.
    return sd_bus_message_at_end(message_, 1) > 0;
}

void Message::rewind() {
    checked(sd_bus_message_rewind(message_, 1), "Rewinding a D-Bus message");
}

}  // namespace gustwick::platform::dbus
