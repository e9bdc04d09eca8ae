/*
 * Compares a sole argument with two exact spellings and hands back the finished text as a new
 * string. It prints nothing and keeps no state; an empty optional tells the caller to go on and
 * run.
 */
#include "gustwick/command_line.h"

namespace gustwick {
namespace {

// The tests look for each message kind right after a newline and two spaces, for "man gustwick",
// and for a full stop and newline at the very end, so a reworded text has to keep these.
constexpr std::string_view usage =
    "Usage: gustwick [instance_id [match_string]]\n"
    "       gustwick --help | --version\n"
    "\n"
    "Bridges a Bluetooth LE instrument (temperature, velocity) to the host\n"
    "application that started it, one message per line on standard output\n"
    "(on Windows also on the host channel that instance_id names).\n"
    "\n"
    "  instance_id   the host instance that receives the messages (default empty)\n"
    "  match_string  prefix of the device name to look for (default T410i)\n"
    "\n"
    "Arguments are positional; later ones are ignored. --help and --version\n"
    "count only as the sole argument.\n"
    "\n"
    "Messages (kind word, colon, payload):\n"
    "  Waiting for:<prefix>   searching, every 0.5 s until a device matches\n"
    "  Found:<name>           a device whose name begins with the prefix\n"
    "  Connected:<name>       the link is up\n"
    "  Temperature:<value>    a temperature reading\n"
    "  Velocity:<value>       a velocity reading\n"
    "  Disconnected:<name>    six times, after the readings stopped\n"
    "  Error:<text>           six times, after a Bluetooth failure\n"
    "\n"
    "It searches again after either and never exits by itself; SIGTERM, SIGINT,\n"
    "SIGHUP (Ctrl-C and console events on Windows) or a closed standard output\n"
    "make it release the instrument and exit.\n"
    "\n"
    "Manual: gustwick(1), 'man gustwick'; the protocol: PROTOCOL.md\n"
    "(/usr/share/doc/gustwick/ in the Debian package, beside gustwick.exe in\n"
    "the Windows zip).\n";

}  // namespace

std::optional<std::string> command_line_answer(int argc, const char* const* argv,
                                               std::string_view version) {
    // argc counts the program name, so 2 means one argument, and argv[1] is not read when there is
    // none. "--help T410i" gives 3 and is left to run.
    if (argc != 2) return std::nullopt;
    const std::string_view argument = argv[1];
    if (argument == "--help") return std::string(usage);
    if (argument == "--version") return "gustwick " + std::string(version) + "\n";
    return std::nullopt;
}

}  // namespace gustwick
