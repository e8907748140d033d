#include "net/transport/client_list.h"

#include "core/client_event_command.h"
#include "core/config_store.h"
#include "core/connection_id.h"
#include "core/log.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/transport/client_connect_events.h"
#include "net/transport/client_threads.h"
#include "net/transport/local_interface.h"
#include "net/transport/message_buffer.h"
#include "net/transport/request_side.h"
#include "net/transport/send_budget.h"
#include "usb/binding/binding.h"
#include "usb/binding/device_release.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

LockedList<Client>* clientList = nullptr;

namespace {

// Notified under clientList->mutex when a client has its threads started or leaves the list;
// only removals wait on it.
std::condition_variable clientChanged;

// Guarded by clientList->mutex.
bool acceptingClients = false;
std::atomic<void (*)(uint16_t)> threadsStartHook{nullptr};

bool copyClientFields(uint16_t connectionId, char* clientIdText, sockaddr_storage* peerAddress) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(connectionId);
    if (!client) return false;
    if (clientIdText) memcpy(clientIdText, client->clientIdText, sizeof client->clientIdText);
    if (peerAddress) *peerAddress = client->peerAddress;
    return true;
}

void addressText(const sockaddr_storage& address, char (&text)[256]) {
    if (!addressToText(reinterpret_cast<const sockaddr*>(&address), text, sizeof text))
        text[0] = '\0';
}

// Appends at the tail while the caller holds the list mutex.
void appendLocked(Client* client) REQUIRES(clientList->mutex) {
    listAppendLocked(clientList, client);
}

void unlinkLocked(Client* client) REQUIRES(clientList->mutex) {
    listUnlinkFirstLocked(clientList, [&](const Client* listed) { return listed == client; });
    if (!listFrontLocked(clientList)) clientList->drained.notify_all();
    clientChanged.notify_all();
}

bool startClientThread(pthread_t* thread, void* (*entry)(void*), uint16_t connectionId,
                       const char* what, bool detached) {
    auto* argument = new uint16_t(connectionId);
    int rc = startThread(entry, argument, detached, thread);
    if (rc == 0) return true;
    // At the thread bound every connect fails so, as fast as peers connect.
    logConnectError("Error %d creating the %s thread of connection %u, %s", rc, what,
                    unsigned(connectionId), errorText(rc));
    delete argument;
    return false;
}

// A listed client or a binding holds the id; the two lists are taken one after the other.
bool connectionIdInUse(uint16_t id) {
    {
        MutexLock lock(clientList->mutex);
        if (findClientLocked(id)) return true;
    }
    if (!bindingList) return false;
    MutexLock lock(bindingList->mutex);
    return listFindLocked(bindingList,
                          [&](const Binding* binding) { return binding->bindingId == id; });
}

void freeUnlisted(Client* client) {
    listDestroy(client->sendQueue);
    listDestroy(client->devicePasswords);
    delete client;
}

} // namespace

Client* findClientLocked(uint16_t connectionId) {
    return listFindLocked(
        clientList, [&](const Client* client) { return client->connectionId == connectionId; });
}

void createClientList() {
    clientList = listCreate<Client>();
    acceptingClients = true;
    installClientFieldsCopier(copyClientFields);
    installConnectionIdInUse(connectionIdInUse);
}

void destroyClientList() {
    if (!clientList) return;
    installClientFieldsCopier(nullptr);
    installConnectionIdInUse(nullptr);
    waitForKeepaliveThreads();
    listDestroy(clientList);
    clientList = nullptr;
}

int addConnection(Connection* connection, const sockaddr_storage* peerAddress) {
    {
        MutexLock lock(clientList->mutex);
        if (!acceptingClients) return 0;
    }
    char peerText[256];
    addressText(*peerAddress, peerText);
    uint16_t id = nextConnectionId();
    if (id == 0) {
        logError("Error, every connection id is in use; connection from %s refused", peerText);
        return 0;
    }
    auto* client = new Client{};
    client->connectionId = id;
    randomUuidBytes(client->connectionUuid);
    client->connection = connection;
    client->peerAddress = *peerAddress;
    findInterfaceName(connection, client->interfaceName, sizeof client->interfaceName);
    client->sendQueue = listCreate<uint8_t>();
    client->devicePasswords = listCreate<DevicePassword>();
    clock_gettime(CLOCK_MONOTONIC, &client->lastActivity);

    {
        MutexLock lock(clientList->mutex);
        // Another taker may have been handed the same free id in the moment before either was
        // listed (only when nearly every id is in use).
        if (!acceptingClients || findClientLocked(id)) {
            bool duplicate = acceptingClients;
            freeUnlisted(client);
            if (duplicate)
                logError("Error, connection id %u was taken twice; connection from %s refused",
                         unsigned(id), peerText);
            return 0;
        }
        client->starting = 1;
        appendLocked(client);
    }
    // What the id's earlier connection left counted is its own.
    logLeftOutLinesOf(id);
    char description[1024];
    connection->describe(connection, description, sizeof description);
    logInfo("%s connected as connection %u %s", peerText, unsigned(id), description);
    if (std::optional<std::string> command = getProperty("onClientConnect", nullptr))
        startClientConnectEvent(*command, peerText, id);

    // Started with no lock held, so accepting is never held up by the other clients. Whoever
    // removes the client meanwhile waits for `starting` to clear before it joins anything.
    // The first thread that cannot start ends the starting: without all four the client would
    // never be served nor timed out, and would keep its socket for good.
    if (void (*hook)(uint16_t) = threadsStartHook.load()) hook(id);
    pthread_t transmit{}, receive{}, ping{}, keepalive{};
    bool transmitStarted = startClientThread(&transmit, transmitThread, id, "transmit", false);
    bool receiveStarted =
        transmitStarted && startClientThread(&receive, receiveThread, id, "receive", false);
    bool pingStarted = receiveStarted && startClientThread(&ping, pingThread, id, "ping", false);
    bool keepaliveStarted = false;
    if (pingStarted) {
        keepaliveThreadStarting();
        keepaliveStarted = startClientThread(&keepalive, keepaliveThread, id, "keepalive", true);
        if (!keepaliveStarted) keepaliveThreadEnded();
    }
    {
        MutexLock lock(clientList->mutex);
        client->transmitThreadId = transmit;
        client->receiveThreadId = receive;
        client->pingThreadId = ping;
        client->keepaliveThreadId = keepalive;
        client->transmitStarted = transmitStarted;
        client->receiveStarted = receiveStarted;
        client->pingStarted = pingStarted;
        client->starting = 0;
        clientChanged.notify_all();
    }
    // Removed as any client is: the threads that did start stop and are joined, the socket is
    // closed and the record freed.
    if (!keepaliveStarted) removeConnection(id, "thread start failed");
    return 1;
}

void admitConnection(Connection* connection, const sockaddr_storage* peerAddress) {
    if (!connection->handshake(connection) || !addConnection(connection, peerAddress))
        discardConnection(connection);
}

void setClientThreadsStartHookForTesting(void (*hook)(uint16_t connectionId)) {
    threadsStartHook.store(hook);
}

namespace {

// A removal under way: its client is marked `removing`, so it stays listed until the removal
// unlinks it.
struct Removal {
    Client* client;
    std::optional<std::string> command;
    char clientIdText[64];
    char peerText[256];
};

// Releases the client's devices and closes it, which sets its threads ending. False when the id
// is not listed, or once another thread's removal of it has ended.
bool beginRemoval(uint16_t connectionId, Removal* removal) {
    Client* client;
    {
        MutexLock lock(clientList->mutex);
        client = findClientLocked(connectionId);
        if (!client) return false;
        if (client->removing) {
            Client* other = client;
            while (other && other->removing) {
                lock.wait(clientChanged);
                other = findClientLocked(connectionId);
            }
            return false;
        }
        client->removing = 1;
        while (client->starting)
            lock.wait(clientChanged);
    }
    removal->client = client;
    removal->command = getProperty("onClientDisconnect", nullptr);
    removal->clientIdText[0] = '\0';
    removal->peerText[0] = '\0';
    if (removal->command) {
        sockaddr_storage peer;
        {
            MutexLock lock(clientList->mutex);
            memcpy(removal->clientIdText, client->clientIdText, sizeof removal->clientIdText);
            peer = client->peerAddress;
        }
        addressText(peer, removal->peerText);
    }

    // Its devices go back first: the release tells the client while it is still open.
    releaseConnectionBindings(connectionId);

    MutexLock lock(clientList->mutex);
    client->closing = 1;
    client->closingSignal.notify_all();
    client->connection->shutdown(client->connection);
    return true;
}

// Waits for the closed client's threads, frees what it held and unlinks it.
void endRemoval(const Removal& removal, const char* reason) {
    Client* client = removal.client;
    uint16_t connectionId = client->connectionId;
    LockedList<uint8_t>* sendQueue;
    {
        MutexLock lock(clientList->mutex);
        sendQueue = client->sendQueue;
    }
    if (client->receiveStarted) pthread_join(client->receiveThreadId, nullptr);
    if (client->pingStarted) pthread_join(client->pingThreadId, nullptr);
    listPushStop(sendQueue);
    if (client->transmitStarted) pthread_join(client->transmitThreadId, nullptr);

    // Taken out under the lock, freed without it: a full queue is thousands of frees.
    std::vector<uint8_t*> unsent;
    LockedList<DevicePassword>* passwords;
    {
        MutexLock lock(clientList->mutex);
        unsent = listTakeAll(sendQueue);
        client->sendQueue = nullptr;
        passwords = client->devicePasswords;
        client->devicePasswords = nullptr;
    }
    sendBytesDone(client->queuedBytes.exchange(0));
    for (uint8_t* message : unsent)
        freeMessage(message);
    listDestroy(sendQueue);
    listClear(passwords, freeDevicePassword);
    listDestroy(passwords);
    logLeftOutLinesOf(connectionId);
    logInfo("Connection %u successfully removed (reason:%s)", unsigned(connectionId), reason);
    if (removal.command)
        startClientDisconnectEvent(*removal.command, connectionId, reason, removal.clientIdText,
                                   removal.peerText);

    {
        MutexLock lock(clientList->mutex);
        client->connection->release(client->connection);
        free(client->connection);
        unlinkLocked(client);
        delete client;
    }
    // A bind that was under way while the client closed may have listed its binding after the
    // first collection; once the client is unlisted, no further one can be made.
    releaseConnectionBindings(connectionId);
}

} // namespace

void removeConnection(uint16_t connectionId, const char* reason) {
    Removal removal;
    if (beginRemoval(connectionId, &removal)) endRemoval(removal, reason);
}

void removeAllClients(const char* reason) {
    for (;;) {
        std::vector<uint16_t> ids;
        {
            MutexLock lock(clientList->mutex);
            acceptingClients = false;
            listForEachLocked(clientList,
                              [&](const Client* client) { ids.push_back(client->connectionId); });
        }
        if (ids.empty()) break;
        // Every client is closed before the first is waited for, so that their threads end
        // side by side rather than one client's after another's.
        std::vector<Removal> removals(ids.size());
        size_t begun = 0;
        for (uint16_t id : ids)
            if (beginRemoval(id, &removals[begun])) ++begun;
        for (size_t i = 0; i < begun; ++i)
            endRemoval(removals[i], reason);
    }
    // Renames already handed off still use the lists that shutdown takes down next.
    requestSide.waitForHandedOffRequests();
}

void addQueuedBytes(Client* client, size_t bytes) {
    client->queuedBytes += bytes;
    sendBytesQueued(bytes);
}

void queueMessageLocked(Client* client, uint8_t* message) {
    addQueuedBytes(client, messageBlockBytes(message));
    listAppend(client->sendQueue, message);
}

void queueMessage(uint16_t connectionId, uint8_t* message) {
    if (!message) return;
    {
        MutexLock lock(clientList->mutex);
        Client* client = findClientLocked(connectionId);
        if (client && client->sendQueue) {
            queueMessageLocked(client, message);
            return;
        }
    }
    freeMessage(message);
}

void broadcastMessage(uint8_t* message) {
    if (!message) return;
    std::vector<uint16_t> ids;
    {
        MutexLock lock(clientList->mutex);
        listForEachLocked(clientList,
                          [&](const Client* client) { ids.push_back(client->connectionId); });
    }
    for (uint16_t id : ids)
        queueMessage(id, copyMessage(message));
    freeMessage(message);
}
