/*
 * Builds one syslog record in a stack buffer and writes it to the local log socket with plain
 * socket calls. The identity comes from a static buffer that prepareFatalSyslog fills, so that
 * call has to come first. A datagram socket is tried before a stream one.
 */
#include "core/fatal_syslog.h"

#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

char identity[256];

// Appends without passing `size` (a terminating NUL is not needed: lengths are kept).
void append(char* buffer, size_t size, size_t& used, const char* text, size_t length) {
    while (length-- && used < size)
        buffer[used++] = *text++;
}

void appendNumber(char* buffer, size_t size, size_t& used, unsigned long value) {
    char digits[24];
    size_t n = 0;
    // Runs at least once, so 0 gives "0". Digits come out lowest first: 207 is stored as 7, 0, 2
    // and appended from the end.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        append(buffer, size, used, &digits[--n], 1);
}

// Returns 0 when sent, else the errno of the failed step.
int sendTo(int type, const sockaddr_un& address, const char* message, size_t length) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) err = errno;
    while (!err && length) {
        ssize_t n = send(fd, message, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        // A stream socket may take only part of the record; the loop goes on with the rest.
        message += n;
        length -= size_t(n);
    }
    close(fd);
    return err;
}

} // namespace

void prepareFatalSyslog() {
    makeSyslogIdentity(identity, sizeof identity);
}

void sendFatalSyslogLine(const char* text, size_t length) {
    int saved = errno;
    char message[1024];
    size_t used = 0;
    const size_t room = sizeof message - 1; // a stream socket's record ends with a NUL byte
    append(message, room, used, "<", 1);
    appendNumber(message, room, used, LOG_USER | LOG_ERR);
    append(message, room, used, ">", 1);
    append(message, room, used, identity, strlen(identity));
    append(message, room, used, "[", 1);
    appendNumber(message, room, used, static_cast<unsigned long>(getpid()));
    append(message, room, used, "]: ", 3);
    append(message, room, used, text, length);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, _PATH_LOG, sizeof _PATH_LOG);
    // connect reports EPROTOTYPE when the socket at that path is of another type; other errors get
    // no second try.
    if (sendTo(SOCK_DGRAM, address, message, used) == EPROTOTYPE) {
        // Fits even when the text was cut, since room kept one byte back.
        message[used++] = '\0';
        sendTo(SOCK_STREAM, address, message, used);
    }
    // The socket calls may have changed errno.
    errno = saved;
}
