/*
 * Keeps the passwords a client sends until something takes them out again, one list per client. A
 * password message is bounds-checked, copied into a heap entry and handed to storeDevicePassword,
 * which either links it or frees it. takeDevicePassword later unlinks the entry, so each stored
 * password can be taken once.
 */
#include "net/requests/device_passwords.h"

#include "core/log.h"
#include "net/requests/handlers.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"

#include <cstring>
#include <string>

bool idEquals(const DevicePassword* a, const DevicePassword* b) {
    return a->deviceAddress == b->deviceAddress;
}

namespace {

// The last byte of the field is reserved for the terminator: with the 128-byte field, 127
// characters are accepted and 128 are refused.
constexpr uint32_t MAX_PASSWORD_CHARS = sizeof DevicePassword::password - 1;

// Unlinks and hands back the first entry matching `key`, or null. Caller holds the list mutex.
DevicePassword* unlinkEntryLocked(LockedList<DevicePassword>* list, const DevicePassword* key)
    REQUIRES(list->mutex) {
    return listUnlinkFirstLocked(list,
                                 [&](const DevicePassword* entry) { return idEquals(entry, key); });
}

} // namespace

void storeDevicePassword(uint16_t connectionId, DevicePassword* entry) {
    // The list outlives this call: it is stored from the client's own receive thread, which
    // removeConnection joins before it destroys the list. Its walk needs no client-list lock.
    LockedList<DevicePassword>* list = nullptr;
    {
        MutexLock lock(clientList->mutex);
        Client* client = findClientLocked(connectionId);
        if (client) list = client->devicePasswords;
    }
    if (!list) {
        freeDevicePassword(entry);
        return;
    }
    MutexLock passwords(list->mutex);
    // The old entry goes before the count below, so a full list still accepts a new password for a
    // device it knows: 64 entries drop to 63, pass the check and return to 64. A 65th device finds
    // 64 and is refused.
    listUnlinkIfLocked(
        list, [&](const DevicePassword* stored) { return idEquals(stored, entry); },
        freeDevicePassword);
    unsigned entries = 0;
    listForEachLocked(list, [&](DevicePassword*) { ++entries; });
    if (entries >= MAX_DEVICE_PASSWORDS) {
        logError("Error, connection %u already holds %u device passwords; the one for device %s "
                 "is refused",
                 unsigned(connectionId), unsigned(MAX_DEVICE_PASSWORDS),
                 std::to_string(entry->deviceAddress).c_str());
        freeDevicePassword(entry);
        return;
    }
    listAppendLocked(list, entry);
}

bool takeDevicePassword(uint16_t connectionId, uint32_t address, char* password) {
    // Clearing first means every false return leaves the caller an empty string rather than stale
    // text.
    memset(password, 0, sizeof DevicePassword::password);
    // Only the address matters in this key, since idEquals ignores the password.
    DevicePassword key{address, {}};
    DevicePassword* entry = nullptr;
    {
        MutexLock lock(clientList->mutex);
        Client* client = findClientLocked(connectionId);
        if (!client || !client->devicePasswords) return false;
        MutexLock passwords(client->devicePasswords->mutex);
        entry = unlinkEntryLocked(client->devicePasswords, &key);
    }
    if (!entry) return false;
    // The entry is already unlinked and belongs to this call alone, so it is read and freed with
    // no lock held.
    memcpy(password, entry->password, sizeof entry->password);
    password[sizeof entry->password - 1] = '\0';
    freeDevicePassword(entry);
    return true;
}

void handleDevicePassword(uint16_t connectionId, const uint8_t* message, uint8_t) {
    uint32_t address = messageAddress(message);
    uint32_t size = messageSize(message);
    if (size > MAX_PASSWORD_CHARS) {
        // The text itself is never logged.
        logError("Password for device %s is too long, max %d chars",
                 std::to_string(address).c_str(), int(MAX_PASSWORD_CHARS));
    } else {
        auto* entry = new DevicePassword{address, {}};
        const auto* text = reinterpret_cast<const char*>(messagePayload(message));
        // The payload need not be terminated: strnlen stops at its size, and the zero-initialised
        // entry supplies the terminator. An empty payload stores an empty password.
        memcpy(entry->password, text, strnlen(text, size));
        storeDevicePassword(connectionId, entry);
    }
    // The reply carries no result, so the client gets the same answer whether the password was
    // stored or refused.
    uint8_t* reply = newMessage(MSG_DEVICE_PASSWORD_REPLY, 0);
    if (reply) setMessageAddress(reply, address);
    queueMessage(connectionId, reply);
}
