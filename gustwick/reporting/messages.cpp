/*
 * Each constructor passes its fixed kind, colon included, to one of two helpers. Text goes
 * straight to with_text, while a float is first turned into digits by with_value, which then hands
 * them to with_text.
 */
#include "gustwick/reporting/messages.h"

#include "gustwick/reporting/value_text.h"

namespace gustwick::reporting::messages {
namespace {

std::string with_text(std::string_view kind, std::string_view payload) {
    std::string message;
    message.reserve(kind.size() + payload.size());
    message.append(kind).append(payload);
    return message;
}

std::string with_value(std::string_view kind, float reading) {
    char digits[max_value_text_size];
    // The digits are not null-terminated, so the view below takes its length from the returned
    // size. with_text copies the bytes before this stack buffer goes away.
    const std::size_t size = write_value_text(reading, digits);
    return with_text(kind, std::string_view(digits, size));
}

}  // namespace

std::string waiting_for(std::string_view match_string) {
    return with_text("Waiting for:", match_string);
}
std::string found(std::string_view device_name) {
    return with_text("Found:", device_name);
}
std::string connected(std::string_view device_name) {
    return with_text("Connected:", device_name);
}
std::string temperature(float reading) {
    return with_value("Temperature:", reading);
}
std::string velocity(float reading) {
    return with_value("Velocity:", reading);
}
std::string disconnected(std::string_view device_name) {
    return with_text("Disconnected:", device_name);
}
std::string error(std::string_view failure_text) {
    return with_text("Error:", failure_text);
}

}  // namespace gustwick::reporting::messages
