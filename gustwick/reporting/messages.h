// The complete message vocabulary: one constructor per kind of message.
// A message is the kind word, a colon and the payload, with nothing added:
// payloads are copied verbatim, and an empty payload ends the message at the
// colon. No caller assembles a message by hand.
#pragma once

#include <string>
#include <string_view>

namespace gustwick::reporting::messages {

std::string waiting_for(std::string_view match_string);
std::string found(std::string_view device_name);
std::string connected(std::string_view device_name);
std::string temperature(float reading);
std::string velocity(float reading);
std::string disconnected(std::string_view device_name);
std::string error(std::string_view failure_text);

}  // namespace gustwick::reporting::messages
