/* A Windows host application for gustwick, in C with the Win32 API only.
 *
 * It creates the host pipe \\.\pipe\gustwick/<instance_id>, starts
 * gustwick.exe with that instance id, and prints each pipe message on a line
 * of its own. gustwick's standard output is discarded: the pipe carries the
 * same messages.
 *
 *   host.exe [--gustwick PATH] [--messages N] [instance_id [prefix]]
 *
 * --gustwick   gustwick.exe to start (default: gustwick.exe next to host.exe)
 * --messages   stop gustwick and exit after N messages (default: run forever)
 *
 * Each message is one pipe message: its UTF-8 bytes, no terminator. When
 * gustwick closes the pipe the host waits for it to connect again, as gustwick
 * reopens the pipe by itself. Exits 0 after N messages, 1 when gustwick ends
 * first or a call fails. See PROTOCOL.md.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static void fail(const char* what) {
    fprintf(stderr, "host: %s failed (error %lu)\n", what, (unsigned long)GetLastError());
    exit(1);
}

/* Waits for gustwick to open the pipe, or for gustwick to end (returns 0). */
static int wait_for_client(HANDLE pipe, HANDLE process) {
    OVERLAPPED connect = {0};
    connect.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!connect.hEvent) fail("CreateEvent");
    int connected = 0;
    if (ConnectNamedPipe(pipe, &connect)) {
        connected = 1;
    } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
        connected = 1;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connect.hEvent, process};
        DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0) {
            DWORD ignored;
            connected = GetOverlappedResult(pipe, &connect, &ignored, FALSE);
        } else {
            CancelIo(pipe);
        }
    } else {
        fail("ConnectNamedPipe");
    }
    CloseHandle(connect.hEvent);
    return connected;
}

/* One ReadFile on the overlapped pipe, waited for; GetLastError() as ReadFile's. */
static BOOL read_some(HANDLE pipe, char* buffer, DWORD size, DWORD* got) {
    OVERLAPPED read = {0};
    read.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!read.hEvent) fail("CreateEvent");
    BOOL done = ReadFile(pipe, buffer, size, got, &read);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        done = GetOverlappedResult(pipe, &read, got, TRUE);
    } else if (!done) {
        *got = 0;
    }
    DWORD error = GetLastError();
    CloseHandle(read.hEvent);
    SetLastError(error);
    return done;
}

/* Reads one whole message into *text (grown as needed). Returns its length,
 * or -1 when gustwick has closed the pipe. */
static long read_message(HANDLE pipe, char** text, size_t* capacity) {
    size_t length = 0;
    for (;;) {
        if (*capacity - length < 4096) {
            *capacity = *capacity * 2 + 4096;
            *text = realloc(*text, *capacity);
            if (!*text) fail("realloc");
        }
        DWORD got = 0;
        BOOL done = read_some(pipe, *text + length, (DWORD)(*capacity - length - 1), &got);
        length += got;
        if (done) break;
        if (GetLastError() == ERROR_MORE_DATA) continue; /* the rest of this message */
        if (GetLastError() == ERROR_BROKEN_PIPE) return -1;
        fail("ReadFile");
    }
    (*text)[length] = '\0';
    return (long)length;
}

int main(int argc, char** argv) {
    char gustwick[MAX_PATH];
    long limit = -1;
    const char* instance_id = "";
    const char* prefix = NULL;

    /* Default: gustwick.exe in the folder of this program. */
    DWORD n = GetModuleFileNameA(NULL, gustwick, MAX_PATH);
    char* slash = strrchr(gustwick, '\\');
    if (n == 0 || !slash) fail("GetModuleFileName");
    strcpy(slash + 1, "gustwick.exe");

    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--gustwick") == 0 && i + 1 < argc) {
            snprintf(gustwick, sizeof gustwick, "%s", argv[++i]);
        } else if (strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            limit = strtol(argv[++i], NULL, 10);
        } else if (positional == 0) {
            instance_id = argv[i];
            ++positional;
        } else if (positional == 1) {
            prefix = argv[i];
            ++positional;
        }
    }

    /* The pipe first, so that no message is lost: inbound, message mode. */
    char pipe_name[512];
    snprintf(pipe_name, sizeof pipe_name, "\\\\.\\pipe\\gustwick/%s", instance_id);
    HANDLE pipe = CreateNamedPipeA(pipe_name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS,
                                   1, 0, 65536, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) fail("CreateNamedPipe");

    /* gustwick "<instance_id>" ["<prefix>"], its standard output discarded. */
    char command[2048];
    if (prefix) {
        snprintf(command, sizeof command, "\"%s\" \"%s\" \"%s\"", gustwick, instance_id, prefix);
    } else {
        snprintf(command, sizeof command, "\"%s\" \"%s\"", gustwick, instance_id);
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE null_output = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     0, NULL);
    if (null_output == INVALID_HANDLE_VALUE) fail("CreateFile(NUL)");
    STARTUPINFOA startup = {0};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = null_output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        fail("CreateProcess");
    }
    CloseHandle(process.hThread);
    CloseHandle(null_output);

    char* text = NULL;
    size_t capacity = 0;
    long count = 0;
    int status = 1;
    while (limit < 0 || count < limit) {
        if (!wait_for_client(pipe, process.hProcess)) {
            fprintf(stderr, "host: gustwick ended\n");
            break;
        }
        long length;
        while ((limit < 0 || count < limit) && (length = read_message(pipe, &text, &capacity)) >= 0) {
            ++count;
            printf("%ld: %.*s\n", count, (int)length, text);
            fflush(stdout);
        }
        DisconnectNamedPipe(pipe); /* gustwick closed it: wait for it again */
    }
    if (limit >= 0 && count >= limit) status = 0;

    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hProcess);
    CloseHandle(pipe);
    free(text);
    return status;
}
