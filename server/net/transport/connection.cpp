#include "net/transport/connection.h"

#include <cstdlib>
#include <sys/time.h>

int setClientSendTimeout(int socket) {
    timeval timeout{CLIENT_SEND_TIMEOUT_SECONDS, 0};
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void discardConnection(Connection* connection) {
    connection->shutdown(connection);
    connection->release(connection);
    free(connection);
}
