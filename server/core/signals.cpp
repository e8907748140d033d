/*
 * Sets up the process's signals in two groups. Fatal signals run fatalSignalHandler, which builds
 * its message in a stack buffer with the append helpers, writes it out with plain write calls or
 * the syslog socket, and then lets the signal end the process. Stop signals are blocked and later
 * collected by waitForStopSignal. installSignalHandlers must come first, since it fills the
 * descriptions and prepares the syslog route that the handler relies on.
 */
#include "core/signals.h"

#include "core/command_line.h"
#include "core/fatal_syslog.h"
#include "core/platform.h"
#include "core/text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

const char* const supportContact = "support@tessaralink.com";

// Descriptions are looked up before any signal can arrive: strsignal is not safe in a handler.
struct FatalSignal {
    int number;
    char description[64];
};
FatalSignal fatalSignals[] = {{SIGILL, ""}, {SIGBUS, ""}, {SIGSEGV, ""}, {SIGABRT, ""}};

void appendText(char* buffer, size_t size, size_t& used, const char* text) {
    // One byte is always held back for the NUL; text that does not fit is cut.
    while (*text && used + 1 < size)
        buffer[used++] = *text++;
    buffer[used] = '\0';
}

void appendNumber(char* buffer, size_t size, size_t& used, int value) {
    char digits[16];
    int n = 0;
    // Negating as unsigned also works for INT_MIN, whose positive value does not fit an int.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : value;
    do {
        // Digits come out lowest first, so 15 is stored as '5', '1' and read backwards below.
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) appendText(buffer, size, used, "-");
    while (n) {
        char one[2] = {digits[--n], '\0'};
        appendText(buffer, size, used, one);
    }
}

void writeAll(int fd, const char* text, size_t length) {
    while (length) {
        ssize_t n = write(fd, text, length);
        // An interrupted write is retried; any other failure is dropped, as a dying process has
        // nowhere to report it.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text += n;
        length -= n;
    }
}

bool setAction(int signal, void (*handler)(int), int flags, const char* name) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) == 0) return true;
    if (name) {
        int err = errno;
        fprintf(stderr, "Error %d setting %s, %s", err, name, errorText(err));
    }
    return false;
}

// Puts back the default action for the signals the sequence reached before it failed.
void resetActions(int reached) {
    // Must follow the order in which installSignalHandlers counts `reached`: 2 resets SIGTERM and
    // SIGINT only.
    const int order[] = {SIGTERM, SIGINT, SIGABRT, SIGPIPE};
    for (int i = 0; i < reached; ++i)
        signal(order[i], SIG_DFL);
}

} // namespace

void noopSignalHandler(int) {}

void fatalSignalHandler(int signal) {
    const char* description = "Unknown signal";
    for (const FatalSignal& fatal : fatalSignals)
        if (fatal.number == signal && fatal.description[0]) description = fatal.description;
    char text[512];
    size_t used = 0;
    text[0] = '\0';
    appendText(text, sizeof text, used, "Tessaralink 4.5.0 caught signal ");
    appendNumber(text, sizeof text, used, signal);
    appendText(text, sizeof text, used, " (");
    appendText(text, sizeof text, used, description);
    appendText(text, sizeof text, used,
               ") and must exit. Sorry for the inconvenience, please contact ");
    appendText(text, sizeof text, used, supportContact);
    appendText(text, sizeof text, used, " for help\n");
    // The log line goes straight to the log stream's descriptor or the syslog socket: stdio
    // and syslog() are not safe here.
    if (FILE* stream = commandLineOptions.logStream; stream && stream != stderr) {
        writeAll(fileno(stream), "LOG_ERR     ", 12);
        writeAll(fileno(stream), text, used);
    } else if (!stream && platformInfo.platformId != PLATFORM_QNAP) {
        sendFatalSyslogLine(text, used && text[used - 1] == '\n' ? used - 1 : used);
    }
    writeAll(STDERR_FILENO, text, used);
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so this one stays pending until the return and
    // then takes the default action. The parent thus sees the real signal as the cause of death.
    raise(signal);
}

bool installSignalHandlers() {
    for (FatalSignal& fatal : fatalSignals)
        copyText(fatal.description, strsignal(fatal.number));
    prepareFatalSyslog();

    // `reached` counts the signals of the reset order that the sequence has touched.
    int reached = 1;
    // Until the mask is set below, an early SIGTERM runs the empty handler instead of killing the
    // process.
    bool ok = setAction(SIGTERM, noopSignalHandler, SA_RESTART, "SIGTERM");
    if (ok) {
        reached = 2;
        ok = setAction(SIGINT, noopSignalHandler, 0, "SIGINT");
    }
    if (ok) {
        // No name is passed and the result is ignored, so a failure for these two neither prints
        // nor stops start-up.
        setAction(SIGILL, fatalSignalHandler, 0, nullptr);
        setAction(SIGBUS, fatalSignalHandler, 0, nullptr);
        ok = setAction(SIGSEGV, fatalSignalHandler, 0, "SIGSEGV");
    }
    if (ok) {
        reached = 3;
        ok = setAction(SIGABRT, fatalSignalHandler, 0, "SIGABRT");
    }
    if (ok) {
        reached = 4;
        // Writing to a closed connection then fails with EPIPE instead of ending the process.
        ok = setAction(SIGPIPE, SIG_IGN, 0, "SIGPIPE");
    }
    if (!ok) {
        resetActions(reached);
        return false;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // New threads inherit this mask, which keeps the stop signals for sigwaitinfo.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return true;
}

// A blocked signal stays pending, so one sent before this call is still returned.
int waitForStopSignal() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    for (;;) {
        int signal = sigwaitinfo(&stopSignals, nullptr);
        if (signal >= 0) return signal;
        if (errno != EINTR) return -1;
    }
}
