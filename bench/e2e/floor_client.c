/* floor_client: the least a client can do with the instrument's readings.
 *
 *   floor_client [DEVICE_ADDRESS]     (default AA:BB:CC:DD:EE:01)
 *   floor_client --startup            prints "Waiting for:T410i" and ends
 *
 * Sets the link up as gustwick does (StartDiscovery, StopDiscovery once the
 * device is known, Connect, StartNotify on fff2, the five start writes to
 * fff1), then, for every PropertiesChanged of org.bluez.GattCharacteristic1
 * on fff2 that carries Value, writes the value's bytes in hex as one line
 * with one write(2). No decoding, no buffering, no threads: the cost of
 * receiving a signal and writing a line, which the benchmark harness
 * compares gustwick against. Set-up failures end it with status 1 and a
 * line on standard error. With --startup it is the floor of start-up: an
 * executable loaded with sd-bus that writes one line at once. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

/* These names are string literals so that the preprocessor can join them to their neighbours.
   ADAPTER "/dev_%s" becomes one format string, and the match rule in main is pasted together from
   pieces in the same way. */
#define BLUEZ "org.bluez"
#define ADAPTER "/org/bluez/hci0"
#define CHARACTERISTIC "org.bluez.GattCharacteristic1"
#define NOTIFY_UUID "0000fff2-0000-1000-8000-00805f9b34fb"
#define CHAR_UUID "0000fff1-0000-1000-8000-00805f9b34fb"

static const uint8_t start_writes[5][20] = {
    {0x56, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x69, 0x02, 0x3E, 0x81},
    {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x7B},
    {0x04, 0x00, 0x15, 0x00, 0x00, 0x00, 0x05, 0x93, 0x0F, 0x00,
     0x00, 0x00, 0x46, 0x69, 0x72, 0x6D, 0x77, 0x61, 0x72, 0x65},
    {0x56, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x30, 0x4F},
    {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A},
};
/* Rows shorter than 20 bytes are padded with zeros, and zeros also occur inside the rows, so the
   used length can't be found from the data and is kept here. The order must match start_writes:
   the third row fills its 20 bytes, the fourth uses 9. */
static const size_t start_lengths[5] = {11, 8, 20, 9, 8};

/* Takes an errno value of either sign, because sd-bus returns failures as negative errno: -ENOENT
   is printed as the text for ENOENT. It doesn't return, so callers go on without a branch for the
   failed case. */
static void fail(const char* what, int r) {
    fprintf(stderr, "floor_client: %s: %s\n", what, strerror(r < 0 ? -r : r));
    exit(1);
}

/* One blocking method call to BlueZ. A NULL types means no arguments; otherwise the values after
   it must match the type string, as "ss" needs two strings. With a non-NULL reply the caller owns
   the message and must unref it. Returns sd-bus's result, negative on failure. */
static int call(sd_bus* bus, const char* path, const char* iface, const char* method,
                sd_bus_message** reply, const char* types, ...) {
    sd_bus_message* m = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus, &m, BLUEZ, path, iface, method);
    if (r >= 0 && types != NULL) {
        va_list ap;
        va_start(ap, types);
        r = sd_bus_message_appendv(m, types, ap);
        va_end(ap);
    }
    /* The timeout is in microseconds, so this waits up to 30 seconds. Each step runs only while r
       is not negative, so the first error skips the rest and reaches the clean-up, which accepts a
       message that was never created. */
    if (r >= 0) r = sd_bus_call(bus, m, 30 * 1000000ULL, &error, reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return r;
}

/* The paths of the device's characteristics with the two UUIDs, from
 * GetManagedObjects (a{oa{sa{sv}}}). */
static int find_characteristics(sd_bus* bus, const char* device, char** notify, char** command) {
    /* The reply is walked in place, with r carrying the state through the nested loops. Entering a
       container gives a positive value for an element, 0 at the end of the array and a negative
       value on error. An error therefore stops each enclosing loop and skips the exits. */
    sd_bus_message* reply = NULL;
    int r = call(bus, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", &reply, NULL);
    if (r < 0) return r;
    const size_t device_length = strlen(device);
    r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (r > 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = NULL;
        if ((r = sd_bus_message_read(reply, "o", &path)) < 0) break;
        /* The slash test keeps out the device object itself and a longer sibling name: for a
           device ending in dev_X, dev_X/service000a passes and dev_X1 does not. Equal prefixes
           mean path has at least device_length characters, so the index is within the string or on
           its terminator. */
        const int below = strncmp(path, device, device_length) == 0 && path[device_length] == '/';
        r = sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
        while (r > 0 && (r = sd_bus_message_enter_container(reply, 'e', "sa{sv}")) > 0) {
            const char* iface = NULL;
            if ((r = sd_bus_message_read(reply, "s", &iface)) < 0) break;
            if (!below || strcmp(iface, CHARACTERISTIC) != 0) {
                /* Unwanted properties still have to be read past, since sd-bus refuses to leave a
                   container before its end. */
                r = sd_bus_message_skip(reply, "a{sv}");
            } else {
                r = sd_bus_message_enter_container(reply, 'a', "{sv}");
                while (r > 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
                    const char* key = NULL;
                    const char* uuid = NULL;
                    if ((r = sd_bus_message_read(reply, "s", &key)) < 0) break;
                    if (strcmp(key, "UUID") == 0 &&
                        (r = sd_bus_message_read(reply, "v", "s", &uuid)) >= 0) {
                        /* path points into the reply, which is released below, so the result needs
                           its own copy. */
                        if (strcmp(uuid, NOTIFY_UUID) == 0) *notify = strdup(path);
                        if (strcmp(uuid, CHAR_UUID) == 0) *command = strdup(path);
                    } else if (r >= 0) {
                        r = sd_bus_message_skip(reply, "v");
                    }
                    if (r >= 0) r = sd_bus_message_exit_container(reply);
                }
                if (r >= 0) r = sd_bus_message_exit_container(reply);
            }
            if (r >= 0) r = sd_bus_message_exit_container(reply);
        }
        if (r >= 0) r = sd_bus_message_exit_container(reply);
        if (r >= 0) r = sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    if (r < 0) return r;
    return *notify != NULL && *command != NULL ? 0 : -ENOENT;
}

/* PropertiesChanged (s a{sv} as): Value's bytes in hex, one line, one write. */
static int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    (void)error;
    /* The pointer main registered with the match. Every return here is 0, even for a malformed
       signal, so one bad message is dropped and the main loop goes on. */
    const char* notify_path = userdata;
    if (strcmp(sd_bus_message_get_path(m), notify_path) != 0) return 0;
    if (sd_bus_message_skip(m, "s") < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = NULL;
        if (sd_bus_message_read(m, "s", &key) < 0) return 0;
        if (strcmp(key, "Value") != 0) {
            if (sd_bus_message_skip(m, "v") < 0) return 0;
        } else {
            /* read_array lends a pointer into the message instead of copying, so bytes is good
               only while m is alive. */
            const uint8_t* bytes = NULL;
            size_t length = 0;
            if (sd_bus_message_enter_container(m, 'v', "ay") <= 0) return 0;
            if (sd_bus_message_read_array(m, 'y', (const void**)&bytes, &length) < 0) return 0;
            static const char digits[] = "0123456789abcdef";
            /* Two digits a byte plus the newline: 512 bytes give 1025 characters. Longer values
               are cut to 512 before the loop. A byte 0x5A becomes '5' from its high half and 'a'
               from its low half. */
            char line[2 * 512 + 1];
            if (length > 512) length = 512;
            for (size_t i = 0; i < length; ++i) {
                line[2 * i] = digits[bytes[i] >> 4];
                line[2 * i + 1] = digits[bytes[i] & 0x0F];
            }
            line[2 * length] = '\n';
            (void)!write(STDOUT_FILENO, line, 2 * length + 1);
            return 0;
        }
        /* The entry must be left before the next one can be entered. */
        if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--startup") == 0) {
        static const char line[] = "Waiting for:T410i\n";
        (void)!write(STDOUT_FILENO, line, sizeof line - 1);
        return 0;
    }
    const char* address = argc > 1 ? argv[1] : "AA:BB:CC:DD:EE:01";
    char device[64];
    /* D-Bus object paths can't hold colons, so AA:BB:CC:DD:EE:01 ends up as
       /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01. */
    int n = snprintf(device, sizeof device, ADAPTER "/dev_%s", address);
    for (int i = 0; i < n; ++i)
        if (device[i] == ':') device[i] = '_';

    sd_bus* bus = NULL;
    int r = sd_bus_open_system(&bus);
    if (r < 0) fail("sd_bus_open_system", r);

    r = call(bus, ADAPTER, "org.bluez.Adapter1", "StartDiscovery", NULL, NULL);
    if (r < 0) fail("StartDiscovery", r);
    /* The device object appears with its first advertisement. */
    sd_bus_message* reply = NULL;
    /* Reading a property works as the test for existence: it fails until the object is there. With
       a 20 ms pause after each failure, the 301st failed try ends the program, after 6 seconds of
       pauses plus the time of the calls. */
    for (int tries = 0;; ++tries) {
        r = call(bus, device, "org.freedesktop.DBus.Properties", "Get", &reply, "ss",
                 "org.bluez.Device1", "Address");
        sd_bus_message_unref(reply);
        reply = NULL;
        if (r >= 0) break;
        if (tries == 300) fail("device not found", r);
        const struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, NULL);
    }
    r = call(bus, ADAPTER, "org.bluez.Adapter1", "StopDiscovery", NULL, NULL);
    if (r < 0) fail("StopDiscovery", r);
    r = call(bus, device, "org.bluez.Device1", "Connect", NULL, NULL);
    if (r < 0) fail("Connect", r);

    char* notify = NULL;
    char* command = NULL;
    r = find_characteristics(bus, device, &notify, &command);
    if (r < 0) fail("characteristics fff1 and fff2", r);

    char match[512];
    snprintf(match, sizeof match,
             "type='signal',sender='" BLUEZ
             "',interface='org.freedesktop.DBus.Properties',"
             "member='PropertiesChanged',path='%s',arg0='" CHARACTERISTIC "'",
             notify);
    /* The match goes in before StartNotify so that the first notifications are not missed. notify
       is handed over as a bare pointer and must outlive the match, which is why it isn't freed. */
    r = sd_bus_add_match(bus, NULL, match, on_properties_changed, notify);
    if (r < 0) fail("AddMatch", r);

    r = call(bus, notify, CHARACTERISTIC, "StartNotify", NULL, NULL);
    if (r < 0) fail("StartNotify", r);
    /* Each write waits for its reply before the next is sent, which keeps the five in order.
       Signals that arrive meanwhile are queued by sd-bus and reach the handler in the loop below. */
    for (int i = 0; i < 5; ++i) {
        sd_bus_message* m = NULL;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        r = sd_bus_message_new_method_call(bus, &m, BLUEZ, command, CHARACTERISTIC, "WriteValue");
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', start_writes[i], start_lengths[i]);
        if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "type", "s", "request");
        if (r >= 0) r = sd_bus_call(bus, m, 30 * 1000000ULL, &error, NULL);
        sd_bus_error_free(&error);
        sd_bus_message_unref(m);
        if (r < 0) fail("WriteValue", r);
    }

    for (;;) {
        /* A positive result means something was handled and more may be queued, so waiting starts
           only after a 0. Sleeping earlier could leave a received signal undelivered until new
           traffic arrives. */
        r = sd_bus_process(bus, NULL);
        if (r < 0) fail("sd_bus_process", r);
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) fail("sd_bus_wait", r);
    }
}
