/*
 * Implements the Connection function table over a plain TCP socket, for accepted and reverse
 * clients alike. newTcpConnection fills the table and sets the socket up; reads, writes and
 * shutdown then work on that descriptor until release closes it.
 */
#include "net/transport/tcp_connection.h"

#include "core/log.h"
#include "core/text.h"

#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

// Valid as long as `connection` is the first member of TcpConnection, whose address
// newTcpConnection returns.
TcpConnection* tcp(Connection* connection) {
    return reinterpret_cast<TcpConnection*>(connection);
}

int tcpSetNoDelay(Connection* connection) {
    int on = 1;
    return setsockopt(tcp(connection)->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The descriptor stays open until release: the receive and transmit threads may still be
// inside a call on it, and a closed number could already belong to a newer connection.
void tcpShutdown(Connection* connection) {
    TcpConnection* self = tcp(connection);
    if (self->shutDown) return;
    self->shutDown = true;
    ::shutdown(self->socket, SHUT_RDWR);
}

int tcpGetLocalAddress(Connection* connection, sockaddr* address, socklen_t* length) {
    return getsockname(tcp(connection)->socket, address, length);
}

// Plain TCP has nothing to negotiate, so this reports success at once.
int tcpHandshake(Connection*) {
    return 1;
}

ssize_t tcpRead(Connection* connection, void* buffer, size_t length) {
    // MSG_WAITALL blocks for the full length; a shorter count can still come back at end of
    // stream, on an error or after a signal.
    return recv(tcp(connection)->socket, buffer, length, MSG_WAITALL);
}

ssize_t tcpWrite(Connection* connection, const void* buffer, size_t length) {
    // With MSG_NOSIGNAL a peer that has gone gives EPIPE instead of a SIGPIPE that could end the
    // process.
    return send(tcp(connection)->socket, buffer, length, MSG_NOSIGNAL);
}

ssize_t tcpTryWrite(Connection* connection, const void* buffer, size_t length) {
    // MSG_DONTWAIT applies to this call alone: a full send buffer gives EAGAIN, and a nearly full
    // one may take only part of the bytes.
    return send(tcp(connection)->socket, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void tcpRelease(Connection* connection) {
    TcpConnection* self = tcp(connection);
    if (self->socket < 0) return;
    close(self->socket);
    // The -1 turns a second release into a no-op, which could otherwise close a newer connection's
    // descriptor of the same number.
    self->socket = -1;
}

char* describeStandard(Connection*, char* buffer, size_t size) {
    copyText(buffer, size, "(Standard TCP)");
    return buffer;
}

char* describeReverse(Connection*, char* buffer, size_t size) {
    copyText(buffer, size, "(Reverse TCP)");
    return buffer;
}

} // namespace

Connection* newTcpConnection(int socket, bool reverse) {
    auto* self = static_cast<TcpConnection*>(calloc(1, sizeof(TcpConnection)));
    self->connection = Connection{
        .setNoDelay = tcpSetNoDelay,
        .shutdown = tcpShutdown,
        .getLocalAddress = tcpGetLocalAddress,
        .handshake = tcpHandshake,
        .read = tcpRead,
        .write = tcpWrite,
        .release = tcpRelease,
        .describe = reverse ? describeReverse : describeStandard,
        .tryWrite = tcpTryWrite,
    };
    self->socket = socket;
    self->shutDown = false;
    if (setClientSendTimeout(socket) != 0) {
        // errno is saved first because the logging calls may change it. The failure is only
        // logged, and the connection is still returned.
        int err = errno;
        logError("Error %d setting the send timeout for client, %s", err, errorText(err));
    }
    boundClientUnsentBytes(socket);
    return &self->connection;
}
