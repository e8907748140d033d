/*
 * Records the texts a client sends in its hello, then answers with one fixed-layout reply that
 * describes the server. The texts are stored before the reply is allocated, so they stay even when
 * the reply cannot be had. The client is looked up again under the client list mutex at each use,
 * and the serial is read under its own mutex, with neither lock held while the other is taken.
 */
#include "core/byte_order.h"
#include "core/client_id_map.h"
#include "core/config_store.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "net/requests/handlers.h"
#include "net/requests/request_layouts.h"
#include "net/requests/server_info.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/net_settings.h"

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t HELLO_REPLY_SIZE = 724;

// The host name field of the hello reply: Hostname, or the machine's name (nothing logged).
void hostNameField(char* field) {
    std::string host = getProperty("Hostname", "$HOSTNAME$").value_or("");
    if (host == "$HOSTNAME$") {
        char machine[257];
        // A name that is cut short may come back without a NUL, so one is forced at index 255,
        // which also matches the 256-byte field. A failed call gives an empty name.
        if (gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
        machine[255] = '\0';
        host = machine;
    }
    copyText(field, 256, host.c_str());
}

void storeClientText(uint16_t connectionId, const char* text, bool second) {
    // The lock covers both lookup and copy, so the entry cannot leave the list in between. A
    // connection no longer listed is skipped.
    MutexLock lock(clientList->mutex);
    if (Client* client = findClientLocked(connectionId))
        copyText(second ? client->clientText2 : client->clientIdText, text);
}

// The client's id text from the hello, renamed when ClientIdMap lists it.
void takeClientIdText(uint16_t connectionId, const char* field) {
    char text[64];
    copyText(text, field);
    // The client's own text is stored first, so it stands when the map has no entry or maps it to
    // itself.
    storeClientText(connectionId, text, false);
    char mapped[64];
    if (lookupClientIdMap(text, mapped, sizeof mapped) && strcmp(mapped, text) != 0)
        storeClientText(connectionId, mapped, false);
}

} // namespace

void handleHello(uint16_t connectionId, const uint8_t* message, uint8_t) {
    HelloRequest request;
    decodeHelloRequest(messagePayload(message), messageSize(message), request);
    if (request.clientIdText) takeClientIdText(connectionId, request.clientIdText);
    if (request.clientText2) {
        char text[64];
        copyText(text, request.clientText2);
        storeClientText(connectionId, text, true);
    }

    uint8_t* reply = newMessage(MSG_HELLO_REPLY, HELLO_REPLY_SIZE);
    if (!reply) return;
    echoRequestHeader(reply, message);
    uint8_t* payload = messagePayload(reply);
    payload[0] = 8;
    char name[128];
    serverNameText(name);
    memcpy(payload + 1, name, sizeof name);
    {
        MutexLock lock(serverSerialMutex);
        copyText(reinterpret_cast<char*>(payload + 129), 37, serverSerial);
    }
    {
        MutexLock lock(clientList->mutex);
        if (Client* client = findClientLocked(connectionId)) {
            memcpy(payload + 168, client->connectionUuid, 16);
            memcpy(payload + 444, client->interfaceName, 256);
        }
    }
    payload[184] = 4;
    putU16(payload + 185, 5);
    payload[187] = netSettings.remoteAdmin ? 1 : 0;
    hostNameField(reinterpret_cast<char*>(payload + 188));
    // Only a value of exactly "1" leaves bytes 700 to 722 unwritten here; an unset property counts
    // as "0".
    if (getProperty("DisableSkylatch", "0").value_or("") != "1") {
        payload[700] = 1;
        payload[701] = skylatchEnabled() ? 1 : 0;
        relayIdentity(payload + 702, payload + 718);
    }
    payload[723] = platformInfo.kernelAbove314 ? 1 : 0;
    queueMessage(connectionId, reply);
}
