// What the device manager needs of the client side: the client list and the message builders
// live in the network layer above, which installs this table at start-up (installRequestWiring).
// Until then, and in tests that install nothing, every entry is a harmless no-op: messages are
// dropped, no client is ever found.
#pragma once

#include <cstdint>
#include <sys/socket.h>

// The fields of one Client that device code copies (all zero for a connection not listed).
struct ClientSnapshot {
    uint8_t connectionUuid[16];
    sockaddr_storage peerAddress;
    char clientIdText[64];
    char clientText2[64];
};

// What MSG_DEVICE_INFO says of one device. Texts are NUL-terminated (null: empty); the user
// fields are null when nobody uses the device.
struct DeviceInfoFields {
    uint32_t address;
    uint16_t vendorId;
    uint16_t productId;
    uint8_t state; // DeviceState
    const char* manufacturer;
    const char* product;
    const char* serial;
    const uint8_t* descriptors;    // DEVICE_DESCRIPTORS_SIZE bytes, or null (all zero)
    const uint8_t* connectionUuid; // 16 bytes
    const sockaddr_storage* peerAddress;
    const char* userName;
    const char* clientText2;
};

struct ClientPort {
    // Hands `message` to the connection's send queue; freed when it is not listed.
    void (*queueMessage)(uint16_t connectionId, uint8_t* message);
    // A copy to every listed client; `message` is freed.
    void (*broadcastMessage)(uint8_t* message);
    // Gives back a message built through this table that is not sent after all.
    void (*freeMessage)(uint8_t* message);
    // Copies the client's fields under the client-list lock; false (out untouched) when the
    // connection is not listed. May be called with the binding-list lock held.
    bool (*copyClient)(uint16_t connectionId, ClientSnapshot* out);
    // Takes out (and frees) the client's password entry for the device: its text into
    // `password` (128 bytes, zero-filled first). False when the client or the entry is not
    // there (`password` is then the empty text).
    bool (*takeDevicePassword)(uint16_t connectionId, uint32_t address, char* password);
    // MSG_DEVICE_INFO; with `request`, an answer that echoes its header.
    uint8_t* (*makeDeviceInfo)(const DeviceInfoFields* fields, const uint8_t* request);
    // MSG_USE_DEVICE_REPLY.
    uint8_t* (*makeDescriptorMessage)(uint32_t address, uint8_t speed, const uint8_t* descriptors,
                                      const char* serial, const char* product, int32_t bindResult);
    // MSG_DEVICE_UNBOUND for the device with the reason (1 released, 2 taken away).
    uint8_t* (*makeDeviceUnbound)(uint32_t address, uint32_t reason);
    // MSG_TEXT_NOTICE carrying `text`.
    uint8_t* (*makeTextNotice)(const char* text);
};

// The installed table; never has a null entry.
extern ClientPort clientPort;

// Replaces the table; null entries of `port` keep the no-op.
void installClientPort(const ClientPort& port);
// Back to the no-op table (tests).
void resetClientPort();

// A client's id text and address text for command placeholders (`ip` null when the address has
// no text form); empty texts once the connection has gone.
struct ClientTexts {
    char clientIdText[64] = "";
    char ipText[64] = "";
    bool ipKnown = true;
    const char* ip() const { return ipKnown ? ipText : nullptr; }
};
ClientTexts readClientTexts(uint16_t connectionId);
