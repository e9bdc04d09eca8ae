// Records every controller's HCI traffic from the kernel's monitor channel:
// a btsnoop file (datalink 2001, as btmon writes it) and a text summary of
// the events the bench judges by (links up and down, Disconnect commands,
// ATT notifications received, one or several per packet), one line each
// with CLOCK_MONOTONIC seconds.
// A notification's line also carries the kernel's receive time ("at",
// CLOCK_REALTIME seconds), which does not depend on when this process ran.
//
//   gustwick-hci-capture BTSNOOP-FILE SUMMARY-FILE
//   gustwick-hci-capture --now        (prints the summary's clock's time)
//   gustwick-hci-capture --read BTSNOOP-FILE
//                                     (the summary of a recorded file, its
//                                      times from the file's records)
//   gustwick-hci-capture --stamp FILE (copies standard input to standard
//                                      output line by line, and each line
//                                      to FILE after its CLOCK_REALTIME
//                                      seconds: the time a line came out)
//
// Runs until SIGTERM or SIGINT. Stands in for btmon, which crashed on the
// bench's guests.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    af_bluetooth = 31,
    btproto_hci = 1,
    hci_channel_monitor = 2,
    hci_dev_none = 0xffff,
};

enum {
    op_new_index = 0,
    op_del_index = 1,
    op_command = 2,
    op_event = 3,
    op_acl_tx = 4,
    op_acl_rx = 5
};

struct sockaddr_hci {
    unsigned short hci_family;
    unsigned short hci_dev;
    unsigned short hci_channel;
};

static volatile sig_atomic_t stopping;
static void on_stop(int sig) {
    (void)sig;
    stopping = 1;
}

static void put_be32(uint8_t* p, uint32_t v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

static double monotonic(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double realtime(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int stamp_lines(const char* path) {
    FILE* stamped = fopen(path, "w");
    if (!stamped) {
        fprintf(stderr, "gustwick-hci-capture: cannot create %s\n", path);
        return 1;
    }
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        fprintf(stamped, "%.6f %s", realtime(), line);
        fflush(stamped);
        fputs(line, stdout);
        fflush(stdout);
    }
    fclose(stamped);
    return 0;
}

static unsigned le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

static void received_acl(FILE* out, double t, double kernel_time, unsigned index, const uint8_t* d,
                         size_t n);

static void summarize(FILE* out, double t, double kernel_time, unsigned op, unsigned index,
                      const uint8_t* d, size_t n) {
    if (op == op_new_index || op == op_del_index) {
        fprintf(out, "%.6f hci%u %s\n", t, index,
                op == op_new_index ? "index-added" : "index-removed");
    } else if (op == op_command && n >= 3) {
        unsigned opcode = le16(d);
        if (opcode == 0x0406 && n >= 6) {
            fprintf(out, "%.6f hci%u cmd-disconnect handle %u reason 0x%02x\n", t, index,
                    le16(d + 3) & 0xfff, d[5]);
        } else if (opcode == 0x200c && n >= 4) {
            fprintf(out, "%.6f hci%u cmd-le-scan-enable %u\n", t, index, d[3]);
        } else if (opcode == 0x200a && n >= 4) {
            fprintf(out, "%.6f hci%u cmd-le-adv-enable %u\n", t, index, d[3]);
        } else if (opcode == 0x200d) {
            fprintf(out, "%.6f hci%u cmd-le-create-conn\n", t, index);
        }
    } else if (op == op_event && n >= 2) {
        if (d[0] == 0x05 && n >= 6) {
            fprintf(out, "%.6f hci%u evt-disconn-complete status 0x%02x handle %u reason 0x%02x\n",
                    t, index, d[2], le16(d + 3) & 0xfff, d[5]);
        } else if (d[0] == 0x3e && n >= 7 && (d[2] == 0x01 || d[2] == 0x0a)) {
            fprintf(out, "%.6f hci%u evt-le-conn-complete status 0x%02x handle %u role %u\n", t,
                    index, d[3], le16(d + 4) & 0xfff, d[6]);
        } else if (d[0] == 0x3e && n >= 4 && d[2] == 0x04) {
            fprintf(out, "%.6f hci%u evt-le-remote-features status 0x%02x\n", t, index, d[3]);
        } else if (d[0] == 0x3e && n >= 14 && d[2] == 0x02) {
            fprintf(out, "%.6f hci%u evt-le-adv-report type %u rssi %d\n", t, index, d[4],
                    (int8_t)d[n - 1]);
        }
    } else if (op == op_acl_rx && n >= 4) {
        received_acl(out, t, kernel_time, index, d, n);
    }
}

// Received ATT notifications, whole: ACL fragments are joined into L2CAP
// frames, and on the enhanced ATT bearers (credit-based channels, CID 0x40
// and up, the bench's only dynamic channels) K-frames into SDUs. BlueZ 5.66
// sends notifications over those once both ends support them.
enum { max_links = 8, max_channels = 16 };
struct reassembly {
    int used;
    unsigned index, key;  // ACL handle, or channel id
    size_t have, want;
    uint8_t data[65540];
};
static struct reassembly frames[max_links], sdus[max_channels];

static struct reassembly* slot(struct reassembly* table, int size, unsigned index, unsigned key) {
    for (int i = 0; i < size; i++)
        if (table[i].used && table[i].index == index && table[i].key == key) return &table[i];
    for (int i = 0; i < size; i++) {
        if (!table[i].used) {
            memset(&table[i], 0, offsetof(struct reassembly, data));
            table[i].used = 1;
            table[i].index = index;
            table[i].key = key;
            return &table[i];
        }
    }
    return NULL;
}

static void append(struct reassembly* r, const uint8_t* d, size_t n) {
    if (r->have + n > sizeof r->data) n = sizeof r->data - r->have;
    memcpy(r->data + r->have, d, n);
    r->have += n;
}

static void received_att(FILE* out, double t, double kernel_time, unsigned index,
                         const uint8_t* pdu, size_t n) {
    if (n < 1) return;
    if (pdu[0] == 0x1b) {
        fprintf(out, "%.6f hci%u att-notify handle %u len %zu at %.6f\n", t, index,
                n >= 3 ? le16(pdu + 1) : 0, n >= 3 ? n - 3 : 0, kernel_time);
    } else if (pdu[0] == 0x23) {
        // Multiple Handle Value Notification: handle, length, value, repeated.
        unsigned count = 0;
        for (size_t at = 1; at + 4 <= n; at += 4 + le16(pdu + at + 2)) count++;
        fprintf(out, "%.6f hci%u att-notify-multiple count %u at %.6f\n", t, index, count,
                kernel_time);
    }
}

static void received_l2cap(FILE* out, double t, double kernel_time, unsigned index,
                           const uint8_t* frame, size_t n) {
    unsigned cid = le16(frame + 2);
    const uint8_t* payload = frame + 4;
    size_t size = n - 4;
    if (cid == 4) {
        received_att(out, t, kernel_time, index, payload, size);
    } else if (cid >= 0x40) {
        struct reassembly* sdu = slot(sdus, max_channels, index, cid);
        if (!sdu) return;
        if (sdu->want == 0) {  // the first K-frame carries the SDU's length
            if (size < 2) return;
            sdu->want = le16(payload);
            sdu->have = 0;
            payload += 2;
            size -= 2;
        }
        append(sdu, payload, size);
        if (sdu->have >= sdu->want) {
            received_att(out, t, kernel_time, index, sdu->data, sdu->want);
            sdu->want = 0;
            sdu->have = 0;
        }
    }
}

static void received_acl(FILE* out, double t, double kernel_time, unsigned index, const uint8_t* d,
                         size_t n) {
    unsigned handle = le16(d) & 0xfff, boundary = (le16(d) >> 12) & 3;
    struct reassembly* frame = slot(frames, max_links, index, handle);
    if (!frame) return;
    if (boundary != 1) frame->have = 0;  // a first fragment starts a new frame
    append(frame, d + 4, n - 4);
    if (frame->have < 4) return;
    frame->want = 4 + (size_t)le16(frame->data);
    if (frame->have >= frame->want) {
        received_l2cap(out, t, kernel_time, index, frame->data, frame->want);
        frame->have = 0;
    }
}

static uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int read_btsnoop(const char* path) {
    FILE* in = fopen(path, "rb");
    uint8_t header[16], rec[24];
    static uint8_t data[65536 + 6];
    if (!in || fread(header, 1, sizeof header, in) != sizeof header) {
        fprintf(stderr, "gustwick-hci-capture: cannot read %s\n", path);
        return 1;
    }
    while (fread(rec, 1, sizeof rec, in) == sizeof rec) {
        uint32_t size = be32(rec + 4), flags = be32(rec + 8);
        if (size > sizeof data || fread(data, 1, size, in) != size) break;
        uint64_t us = (uint64_t)be32(rec + 16) << 32 | be32(rec + 20);
        double t = (double)(us - 0x00E03AB44A676000ULL) / 1e6;
        summarize(stdout, t, t, flags & 0xffff, flags >> 16, data, size);
    }
    fclose(in);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--now") == 0) {  // the clock of the summary, for scripts
        printf("%.6f\n", monotonic());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--stamp") == 0) return stamp_lines(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--read") == 0) return read_btsnoop(argv[2]);
    if (argc != 3) {
        fprintf(stderr, "usage: gustwick-hci-capture BTSNOOP-FILE SUMMARY-FILE\n");
        return 2;
    }
    int sock = socket(af_bluetooth, SOCK_RAW | SOCK_CLOEXEC, btproto_hci);
    struct sockaddr_hci addr = {af_bluetooth, hci_dev_none, hci_channel_monitor};
    int on = 1;
    if (sock < 0 || bind(sock, (struct sockaddr*)&addr, sizeof addr) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) {
        fprintf(stderr, "gustwick-hci-capture: monitor socket: %s\n", strerror(errno));
        return 1;
    }
    int snoop = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* summary = fopen(argv[2], "w");
    if (snoop < 0 || !summary) {
        fprintf(stderr, "gustwick-hci-capture: cannot create the output files\n");
        return 1;
    }
    uint8_t header[16] = "btsnoop";
    put_be32(header + 8, 1);
    put_be32(header + 12, 2001);
    if (write(snoop, header, sizeof header) != sizeof header) return 1;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;  // no SA_RESTART: recv returns EINTR
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    fprintf(summary, "%.6f capture-started\n", monotonic());
    fflush(summary);

    static uint8_t buf[6 + 65536];
    while (!stopping) {
        union {
            struct cmsghdr header;
            char space[CMSG_SPACE(sizeof(struct timespec))];
        } control;
        struct iovec iov = {buf, sizeof buf};
        struct msghdr msg = {0};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = &control;
        msg.msg_controllen = sizeof control;
        ssize_t got = recvmsg(sock, &msg, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "gustwick-hci-capture: recv: %s\n", strerror(errno));
            break;
        }
        if (got < 6) continue;
        double t = monotonic();
        unsigned op = le16(buf), index = le16(buf + 2);
        size_t n = (size_t)got - 6;
        // The kernel's receive time when it came with the packet, else now.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                memcpy(&now, CMSG_DATA(c), sizeof now);
        }
        // Microseconds since year 0, as btsnoop counts.
        uint64_t us = 0x00E03AB44A676000ULL + (uint64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
        uint8_t rec[24];
        put_be32(rec, n);
        put_be32(rec + 4, n);
        put_be32(rec + 8, (index << 16) | op);
        put_be32(rec + 12, 0);
        put_be32(rec + 16, us >> 32);
        put_be32(rec + 20, (uint32_t)us);
        if (write(snoop, rec, sizeof rec) != sizeof rec || write(snoop, buf + 6, n) != (ssize_t)n)
            break;
        summarize(summary, t, now.tv_sec + now.tv_nsec / 1e9, op, index, buf + 6, n);
        fflush(summary);
    }
    fclose(summary);
    close(snoop);
    return 0;
}
