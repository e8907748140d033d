/*
 * Applies socket options to a client's stream and disposes of one that fails before a client owns
 * it; among the options, only a failed unsent-bytes bound is logged without being reported to the
 * caller.
 */
#include "net/transport/connection.h"

#include "core/log.h"
#include "core/text.h"

#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

int setClientSendTimeout(int socket) {
    timeval timeout{CLIENT_SEND_TIMEOUT_SECONDS, 0};
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void boundClientUnsentBytes(int socket) {
    int bytes = CLIENT_UNSENT_BYTES;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0) return;
    int err = errno;
    logError("Error %d bounding the unsent bytes for client, %s", err, errorText(err));
}

void discardConnection(Connection* connection) {
    connection->shutdown(connection);
    connection->release(connection);
    free(connection);
}

bool setClientNoDelay(Connection* connection) {
    if (connection->setNoDelay(connection) == 0) return true;
    // Copied before logging and discarding, since either may overwrite errno.
    int err = errno;
    logError("Error %d setting NODELAY for client, %s", err, errorText(err));
    // The record is freed here, so a caller that gets false must not use it again.
    discardConnection(connection);
    return false;
}
