// An LD_PRELOAD shim for btvirt that bridges what its emulated controllers
// lack, by rewriting the traffic on /dev/vhci (README.md, "btvirt's gaps"):
//
//   rssi       advertising reports carry RSSI 127 ("not available"); the
//              shim puts GUSTWICK_BRIDGE_RSSI there (default -60; "off"
//              leaves 127, as a controller without RSSI reports it).
//   replay     btvirt sends one report per scan or advertising enable; the
//              shim repeats each legacy report and scan response every
//              GUSTWICK_BRIDGE_ADV_INTERVAL_MS (default 500) while the
//              scanner scans, another controller advertises and neither
//              holds a link ("off" or 0: no replay).
//   features   LE Read Remote Features Complete is held back
//              GUSTWICK_BRIDGE_FEATURES_DELAY_MS (default 400; 0: not), so
//              the kernel's connection setup is not overtaken by ATT traffic.
//
// GUSTWICK_BRIDGE=off turns all three off. The shim assumes btvirt's
// controllers share one air: a report reaching one controller comes from
// another (btvirt -l2 has exactly two).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { max_fds = 8, max_reports = 8, max_delayed = 16, max_packet = 300 };

struct report {
    uint8_t key[8];  // event type, address type, address
    uint8_t packet[max_packet];
    size_t size;
};

struct controller {
    int fd;  // -1: slot free
    int scanning;
    int advertising;
    int links;
    struct report reports[max_reports];  // received by this controller
    int report_count;
};

struct delayed {
    int fd;
    uint64_t due_ms;
    uint8_t packet[max_packet];
    size_t size;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct controller controllers[max_fds];
static struct delayed delayed[max_delayed];
static int delayed_count;
static int rssi_value = -60, rssi_on = 1;
static int replay_ms = 500;
static int features_delay_ms = 400;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_read)(int, void*, size_t);
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);

static uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int env_int(const char* name, int fallback, int* off) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    if (strcmp(v, "off") == 0) {
        if (off) *off = 1;
        return 0;
    }
    return atoi(v);
}

static struct controller* find(int fd) {
    for (int i = 0; i < max_fds; i++)
        if (controllers[i].fd == fd) return &controllers[i];
    return NULL;
}

static int other_advertises(const struct controller* c) {
    for (int i = 0; i < max_fds; i++)
        if (controllers[i].fd >= 0 && &controllers[i] != c && controllers[i].advertising &&
            controllers[i].links == 0)
            return 1;
    return 0;
}

static void forget_reports_of_others(const struct controller* advertiser) {
    for (int i = 0; i < max_fds; i++)
        if (controllers[i].fd >= 0 && &controllers[i] != advertiser)
            controllers[i].report_count = 0;
}

static void* replay_thread(void* arg) {
    (void)arg;
    for (;;) {
        usleep(20000);
        uint64_t t = now_ms();
        static uint64_t next_replay;
        pthread_mutex_lock(&lock);
        for (int i = 0; i < delayed_count;) {
            if (delayed[i].due_ms <= t) {
                real_write(delayed[i].fd, delayed[i].packet, delayed[i].size);
                delayed[i] = delayed[--delayed_count];
            } else {
                i++;
            }
        }
        if (replay_ms > 0 && t >= next_replay) {
            next_replay = t + replay_ms;
            for (int i = 0; i < max_fds; i++) {
                struct controller* c = &controllers[i];
                if (c->fd < 0 || !c->scanning || c->links || !other_advertises(c)) continue;
                for (int r = 0; r < c->report_count; r++)
                    real_write(c->fd, c->reports[r].packet, c->reports[r].size);
            }
        }
        pthread_mutex_unlock(&lock);
    }
    return NULL;
}

static void setup(void) {
    *(void**)&real_writev = dlsym(RTLD_NEXT, "writev");
    *(void**)&real_write = dlsym(RTLD_NEXT, "write");
    *(void**)&real_read = dlsym(RTLD_NEXT, "read");
    *(void**)&real_open = dlsym(RTLD_NEXT, "open");
    *(void**)&real_open64 = dlsym(RTLD_NEXT, "open64");
    for (int i = 0; i < max_fds; i++) controllers[i].fd = -1;
    int all_off = 0;
    env_int("GUSTWICK_BRIDGE", 0, &all_off);
    int off = 0;
    rssi_value = env_int("GUSTWICK_BRIDGE_RSSI", -60, &off);
    rssi_on = !off && !all_off;
    replay_ms = all_off ? 0 : env_int("GUSTWICK_BRIDGE_ADV_INTERVAL_MS", 500, NULL);
    features_delay_ms = all_off ? 0 : env_int("GUSTWICK_BRIDGE_FEATURES_DELAY_MS", 400, NULL);
    fprintf(stderr, "vhci-bridge: rssi %s%d, replay every %d ms, features delay %d ms\n",
            rssi_on ? "" : "off/", rssi_on ? rssi_value : 127, replay_ms, features_delay_ms);
    pthread_t thread;
    pthread_create(&thread, NULL, replay_thread, NULL);
}

static int track_open(const char* path, int fd) {
    pthread_once(&once, setup);
    if (fd >= 0 && strcmp(path, "/dev/vhci") == 0) {
        pthread_mutex_lock(&lock);
        for (int i = 0; i < max_fds; i++)
            if (controllers[i].fd < 0) {
                memset(&controllers[i], 0, sizeof controllers[i]);
                controllers[i].fd = fd;
                break;
            }
        pthread_mutex_unlock(&lock);
    }
    return fd;
}

int open(const char* path, int flags, ...) {
    pthread_once(&once, setup);
    va_list ap;
    va_start(ap, flags);
    int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
    va_end(ap);
    return track_open(path, real_open(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    pthread_once(&once, setup);
    va_list ap;
    va_start(ap, flags);
    int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
    va_end(ap);
    return track_open(path, (real_open64 ? real_open64 : real_open)(path, flags, mode));
}

// A command from the host to controller `c`.
static void host_command(struct controller* c, const uint8_t* p, size_t n) {
    if (n < 4 || p[0] != 0x01) return;
    unsigned opcode = p[1] | (p[2] << 8);
    if (opcode == 0x200c && n >= 5) {  // LE Set Scan Enable
        c->scanning = p[4];
        if (!c->scanning) c->report_count = 0;
    } else if (opcode == 0x200a && n >= 5) {  // LE Set Advertising Enable
        c->advertising = p[4];
        if (!c->advertising) forget_reports_of_others(c);
    } else if (opcode == 0x0c03) {  // Reset
        c->scanning = c->advertising = c->links = c->report_count = 0;
    }
}

// An event from controller `c` to the host; returns 1 when the shim took it
// (it is sent later), after rewriting it in place where needed.
static int controller_event(struct controller* c, uint8_t* p, size_t n) {
    if (n < 4 || p[0] != 0x04) return 0;
    if (p[1] == 0x3e && p[3] == 0x02 && n >= 15 && p[4] == 1) {  // one LE Advertising Report
        if (rssi_on && (int8_t)p[n - 1] == 127) p[n - 1] = (uint8_t)(int8_t)rssi_value;
        if (n <= max_packet && p[5] <= 0x04) {  // legacy report types only
            int slot = c->report_count;
            for (int r = 0; r < c->report_count; r++)
                if (memcmp(c->reports[r].key, p + 5, 8) == 0) slot = r;
            if (slot < max_reports) {
                memcpy(c->reports[slot].key, p + 5, 8);
                memcpy(c->reports[slot].packet, p, n);
                c->reports[slot].size = n;
                if (slot == c->report_count) c->report_count++;
            }
        }
    } else if (p[1] == 0x3e && (p[3] == 0x01 || p[3] == 0x0a) && n >= 5 &&
               p[4] == 0) {  // LE link up
        c->links++;
        c->advertising = 0;  // a controller stops advertising when a link comes up
        c->report_count = 0;
        forget_reports_of_others(c);
    } else if (p[1] == 0x05 && n >= 4 && p[3] == 0) {  // Disconnection Complete
        if (c->links > 0) c->links--;
    } else if (p[1] == 0x3e && p[3] == 0x04 && features_delay_ms > 0 && n <= max_packet &&
               delayed_count < max_delayed) {  // LE Read Remote Features Complete
        struct delayed* d = &delayed[delayed_count++];
        d->fd = c->fd;
        d->due_ms = now_ms() + features_delay_ms;
        memcpy(d->packet, p, n);
        d->size = n;
        return 1;
    }
    return 0;
}

static ssize_t send_to_host(int fd, const uint8_t* data, size_t n, ssize_t (*send)(void)) {
    pthread_mutex_lock(&lock);
    struct controller* c = find(fd);
    if (!c || n > 1024) {
        pthread_mutex_unlock(&lock);
        return send();
    }
    uint8_t copy[1024];
    memcpy(copy, data, n);
    if (controller_event(c, copy, n)) {
        pthread_mutex_unlock(&lock);
        return (ssize_t)n;
    }
    ssize_t r = real_write(fd, copy, n);
    pthread_mutex_unlock(&lock);
    return r;
}

static const struct iovec* pending_iov;
static int pending_iovcnt;
static int pending_fd;
static ssize_t call_real_writev(void) {
    return real_writev(pending_fd, pending_iov, pending_iovcnt);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    pthread_once(&once, setup);
    size_t n = 0;
    uint8_t flat[1024];
    for (int i = 0; i < iovcnt; i++) {
        if (n + iov[i].iov_len > sizeof flat) return real_writev(fd, iov, iovcnt);
        memcpy(flat + n, iov[i].iov_base, iov[i].iov_len);
        n += iov[i].iov_len;
    }
    pending_iov = iov;
    pending_iovcnt = iovcnt;
    pending_fd = fd;
    return send_to_host(fd, flat, n, call_real_writev);
}

static const void* pending_buf;
static size_t pending_len;
static ssize_t call_real_write(void) {
    return real_write(pending_fd, pending_buf, pending_len);
}

ssize_t write(int fd, const void* buf, size_t count) {
    pthread_once(&once, setup);
    pending_buf = buf;
    pending_len = count;
    pending_fd = fd;
    return send_to_host(fd, buf, count, call_real_write);
}

ssize_t read(int fd, void* buf, size_t count) {
    pthread_once(&once, setup);
    ssize_t got = real_read(fd, buf, count);
    if (got > 0) {
        pthread_mutex_lock(&lock);
        struct controller* c = find(fd);
        if (c) host_command(c, buf, (size_t)got);
        pthread_mutex_unlock(&lock);
    }
    return got;
}
