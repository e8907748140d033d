/*
 * Formats one status text and sends it as a single datagram to the Unix socket named in the
 * environment, opening and closing a socket for each call.
 */
#include "core/service_manager.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int notifyServiceManager(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0) return -ENOMEM;
    // With the text copied, the C buffer is freed at once and the early returns below have nothing
    // to release.
    std::string message(text, length);
    free(text);

    const char* name = getenv("NOTIFY_SOCKET");
    if (!name) return 0;
    if ((name[0] != '@' && name[0] != '/') || name[1] == '\0') return -EINVAL;

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t nameLength = strnlen(name, sizeof address.sun_path - 1);
    memcpy(address.sun_path, name, nameLength);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0'; // abstract name
    // Two bytes of address family plus the name without a terminator: "@abc" gives 6. The cap is
    // the size of sockaddr_un.
    socklen_t addressLength = static_cast<socklen_t>(strlen(name) + 2);
    if (addressLength > 110) addressLength = 110;
    ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&address), addressLength);
    // Kept before close, which may overwrite errno.
    int err = errno;
    close(fd);
    return sent < 0 ? -err : 1;
}
