/*
 * Fills the two function tables through which the device manager and the client threads call up
 * into the request layer. Removal runs in the reverse order of installation, so the client port is
 * still in place while the request side is taken back.
 */
#include "net/requests/request_wiring.h"

#include "net/requests/device_messages.h"
#include "net/requests/device_passwords.h"
#include "net/requests/handler_table.h"
#include "net/requests/nickname_requests.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/request_side.h"
#include "usb/binding/client_port.h"

#include <cstring>
#include <mutex>

namespace {

// Copies the fields while the list lock is held, so the caller gets values of its own and no
// Client pointer that could go stale after the unlock. An unknown id gives false and leaves `out`
// untouched.
bool copyClient(uint16_t connectionId, ClientSnapshot* out) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(connectionId);
    if (!client) return false;
    memcpy(out->connectionUuid, client->connectionUuid, sizeof out->connectionUuid);
    out->peerAddress = client->peerAddress;
    memcpy(out->clientIdText, client->clientIdText, sizeof out->clientIdText);
    memcpy(out->clientText2, client->clientText2, sizeof out->clientText2);
    return true;
}

constexpr ClientPort clientSide = {
    .queueMessage = queueMessage,
    .broadcastMessage = broadcastMessage,
    .freeMessage = freeMessage,
    .copyClient = copyClient,
    .takeDevicePassword = takeDevicePassword,
    .makeDeviceInfo = makeDeviceInfo,
    .makeDescriptorMessage = makeDescriptorMessage,
    .makeDeviceUnbound = makeDeviceUnbound,
    .makeTextNotice = makeTextNotice,
};

constexpr RequestSide requestHandlers = {
    .dispatchMessage = dispatchMessage,
    .waitForHandedOffRequests = waitForNicknameThreads,
};

} // namespace

void installRequestWiring() {
    installClientPort(clientSide);
    installRequestSide(requestHandlers);
}

void removeRequestWiring() {
    resetRequestSide();
    resetClientPort();
}
