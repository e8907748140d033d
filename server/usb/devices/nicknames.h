// Device nicknames given by clients, kept in the DeviceNicknames setting: tied to a device by
// its serial, by its address, or by vendor and product (at one address or at any).
#pragma once

#include "core/locked_list.h"
#include "core/mutex.h"

#include <cstdint>
#include <string>

struct NicknameEntry {
    uint32_t vendorId; // 0: serial entry; 0xffff (with productId 0xffff): address entry
    uint32_t productId;
    uint32_t address; // 0 in a vendor/product entry: any address
    char serial[128];
    char nicknameText[64];
};

// In configuration order; its mutex guards every look-up and change.
extern LockedList<NicknameEntry>* nicknameList;
// Serialises the application of rename requests.
extern Mutex nicknameMutex;

// Start-up (create, then load once) / exit (clear and destroy).
void createNicknameList();
void loadDeviceNicknames();
void saveDeviceNicknames();
void destroyNicknameList();

// Appends the entry's "nickname[serial],vvvv,pppp,n," group to `text`.
void formatNicknameEntry(const NicknameEntry* entry, std::string& text);

// The nickname of the first matching entry, or null. Caller holds nicknameList->mutex.
const char* findNicknameLocked(uint32_t vendorId, uint32_t productId, uint32_t address,
                               const char* serial) REQUIRES(nicknameList->mutex);
// findNicknameLocked under the lock, copied ("" when none).
std::string nicknameOf(uint32_t vendorId, uint32_t productId, uint32_t address, const char* serial);

// A rename request handed over by its handler (allocated with new): `message` is a private
// copy laid out as an outgoing message buffer (header address; given back with
// clientPort.freeMessage).
struct NicknameChange {
    uint8_t* message;
    uint16_t connectionId;
};

// Serves one request on the rename worker; frees the message copy and the record. A rename that
// would take DeviceNicknames past its bound (stored_list_bound.h) is refused with an error line
// and changes nothing.
void changeNicknameThread(NicknameChange* change);
