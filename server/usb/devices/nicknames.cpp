/*
 * Keeps device nicknames in a list that mirrors the DeviceNicknames property and carries out
 * client requests to change them. createNicknameList has to run before loadDeviceNicknames, which
 * parses the property into entries. A rename is unpacked, checked, put to the onChangeNickname
 * hook and then applied: the list is changed, saved, and the listed devices are announced again.
 * nicknameMutex covers the whole of applying a rename, while the list's own mutex covers single
 * passes over it. nicknameOf looks a name up and returns a copy.
 */
#include "usb/devices/nicknames.h"

#include "core/byte_order.h"
#include "core/client_config_text.h"
#include "core/client_event_command.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/stored_list_bound.h"
#include "core/text.h"
#include "usb/binding/client_port.h"
#include "usb/binding/device_hooks.h"
#include "usb/devices/device_info.h"
#include "usb/devices/device_record.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// Null before createNicknameList and after destroyNicknameList. nicknameOf and destroyNicknameList
// accept null; loading, saving and renaming need the list.
LockedList<NicknameEntry>* nicknameList = nullptr;
// Held from the size check to the broadcasts of one rename. Without it, two renames could each
// pass the check and together take the list past its bound. It is taken before the list mutexes,
// never while one of them is held.
Mutex nicknameMutex;

namespace {

constexpr const char* NICKNAMES_KEY = "DeviceNicknames";

// The request as the client laid it out behind the message header.
constexpr uint32_t HEADER_SIZE = 33;
// The payload size is the last four bytes of the header: 29 + 4 = 33.
constexpr uint32_t SIZE_OFFSET = 29;
// 2 + 2 + 4 bytes of ids and address, then 64 of nickname, make 72; with the 128-byte serial
// behind them the request is 200.
constexpr uint32_t REQUEST_SIZE = 72; // ids, address and nickname
constexpr uint32_t SERIAL_REQUEST_SIZE = 200;
constexpr uint32_t NICKNAME_OFFSET = 8;
constexpr uint32_t NICKNAME_FIELD = 64;
constexpr uint32_t SERIAL_OFFSET = 72;
constexpr uint32_t SERIAL_FIELD = 128;

// Means that no exit status decides the request. It has to differ from the 0 and 2 that are tested
// after the hook.
constexpr int32_t NO_EXIT_STATUS = INT32_MIN;

// The ids also tell what kind an entry is: vendor 0 goes by serial, ffff:ffff by address whatever
// the device's ids, and other values by vendor, product and address.
bool isSerialEntry(const NicknameEntry* entry) {
    return entry->vendorId == 0;
}

bool isAddressEntry(const NicknameEntry* entry) {
    return entry->vendorId == 0xffff && entry->productId == 0xffff;
}

void freeEntries() {
    listClear<NicknameEntry>(nicknameList, [](NicknameEntry* entry) { delete entry; });
}

// Unlinks and frees every entry `matches` accepts. Caller holds nicknameList->mutex.
template <typename Match> void removeEntriesLocked(Match matches) REQUIRES(nicknameList->mutex) {
    listUnlinkIfLocked(nicknameList, matches, [](NicknameEntry* entry) { delete entry; });
}

// One comma-separated field of the stored value; false when no comma ends it.
bool takeField(std::string_view& rest, std::string_view& field, bool lastOfGroup) {
    size_t comma = rest.find(',');
    // The last field of a group may end the text, because saveDeviceNicknames drops the final
    // comma. Emptying `rest` is what ends the loop in parseNicknames.
    if (comma == std::string_view::npos) {
        field = rest;
        rest = {};
        return lastOfGroup;
    }
    field = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
    return true;
}

bool readNumber(std::string_view field, int base, uint32_t* value) {
    if (field.empty()) return false;
    unsigned char first = static_cast<unsigned char>(field[0]);
    // Checking the first character rejects the leading spaces and signs that strtoul would accept.
    if (!(base == 16 ? isxdigit(first) : isdigit(first))) return false;
    // strtoul needs a terminated string, which a string_view into the middle of the value is not.
    std::string text(field);
    *value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, base));
    return true;
}

// Parses the stored value into `entries`; an empty result with the reason on failure.
std::string parseNicknames(std::string_view value,
                           std::vector<std::unique_ptr<NicknameEntry>>& entries) {
    static const char* const missing[] = {"1st comma missing", "2nd comma missing",
                                          "3rd comma missing"};
    static const char* const invalid[] = {"invalid vendorId %s", "invalid productId %s",
                                          "invalid address %s"};
    std::string_view rest = value;
    while (!rest.empty()) {
        std::string_view fields[4];
        // The fourth field may lack its comma, so only indexes 0 to 2 can fail and `missing` needs
        // three texts.
        for (int i = 0; i < 4; i++)
            if (!takeField(rest, fields[i], i == 3)) return missing[i];
        uint32_t numbers[3];
        for (int i = 0; i < 3; i++) {
            // Number i stands in field i + 1: vendor and product in hexadecimal, the address in
            // decimal.
            if (readNumber(fields[i + 1], i < 2 ? 16 : 10, &numbers[i])) continue;
            char reason[160];
            snprintf(reason, sizeof reason, invalid[i], std::string(fields[i + 1]).c_str());
            return reason;
        }
        auto entry = std::make_unique<NicknameEntry>();
        entry->vendorId = numbers[0];
        entry->productId = numbers[1];
        entry->address = numbers[2];
        std::string first(fields[0]);
        // In a serial entry the first field is nickname and serial joined, and the address field
        // holds the serial's length. "DeskAB12,0000,0000,4" has 8 characters, so 8 - 4 = 4 of them
        // are the nickname "Desk" and the rest is the serial "AB12".
        if (entry->vendorId == 0) {
            // A length beyond the field would make the subtraction below wrap around.
            if (entry->address > first.size()) {
                char reason[80];
                snprintf(reason, sizeof reason, "serial nickname length wrong %u %u",
                         entry->address, static_cast<unsigned>(first.size()));
                return reason;
            }
            size_t nicknameLength = first.size() - entry->address;
            copyText(entry->serial, first.c_str() + nicknameLength);
            first.resize(nicknameLength);
        }
        copyText(entry->nicknameText, first.c_str());
        // Groups read before a bad one stay in `entries`; the caller ignores them and the
        // unique_ptrs free them.
        entries.push_back(std::move(entry));
    }
    return "";
}

// A copy of the request's fields. `payloadSize` is kept because it tells whether the client sent a
// serial field.
struct RenameRequest {
    uint16_t vendorId;
    uint16_t productId;
    uint32_t address;
    uint32_t payloadSize;
    char nickname[64];
    char serial[128];
};

// Text from a fixed field that need not be terminated.
void copyField(char* destination, size_t size, const uint8_t* field, size_t fieldSize) {
    // strnlen stops at the field's end, so a nickname that fills all 64 bytes is not read on into
    // the serial behind it.
    std::string text(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), fieldSize));
    copyText(destination, size, text.c_str());
}

// The caller has checked that the payload holds REQUEST_SIZE bytes. The serial is read only from a
// payload long enough to contain it and otherwise stays empty.
RenameRequest readRequest(const uint8_t* message) {
    RenameRequest request{};
    request.payloadSize = getU32(message + SIZE_OFFSET);
    const uint8_t* payload = message + HEADER_SIZE;
    request.vendorId = getU16(payload);
    request.productId = getU16(payload + 2);
    request.address = getU32(payload + 4);
    copyField(request.nickname, sizeof request.nickname, payload + NICKNAME_OFFSET, NICKNAME_FIELD);
    if (request.payloadSize >= SERIAL_REQUEST_SIZE)
        copyField(request.serial, sizeof request.serial, payload + SERIAL_OFFSET, SERIAL_FIELD);
    return request;
}

bool requestMatches(const RenameRequest& request, const NicknameEntry* entry) {
    // Entries of the other kinds have an empty serial and cannot equal the non-empty one compared
    // here. An address entry for the same device matches too, so the new serial entry replaces it.
    if (request.payloadSize == SERIAL_REQUEST_SIZE && request.serial[0])
        return strcmp(entry->serial, request.serial) == 0 ||
               (isAddressEntry(entry) && entry->address == request.address);
    // All three numbers must be equal. An entry with address 0 is not a wildcard here, as it is in
    // findNicknameLocked, so renaming one device leaves such a general entry in place.
    return entry->vendorId == request.vendorId && entry->productId == request.productId &&
           entry->address == request.address;
}

// The entry a request adds (vendor, product and address as given, or a serial entry).
NicknameEntry requestedEntry(const RenameRequest& request) {
    NicknameEntry entry{};
    copyText(entry.nicknameText, request.nickname);
    entry.vendorId = request.vendorId;
    entry.productId = request.productId;
    entry.address = request.address;
    if (request.payloadSize >= SERIAL_REQUEST_SIZE && request.serial[0]) {
        // Vendor 0 is what makes this a serial entry. Its address is not saved, because
        // formatNicknameEntry writes the serial's length in that field.
        entry.vendorId = 0;
        entry.productId = 0;
        copyText(entry.serial, request.serial);
    }
    return entry;
}

// A comma splits a group, so neither piece may hold one; the group as stored (nickname and
// serial joined) may hold no line break and no "${" a later load would expand.
bool storableInList(const RenameRequest& request) {
    if (strchr(request.nickname, ',') || strchr(request.serial, ',')) return false;
    // The joined group is checked because a nickname ending in "$" and a serial starting with "{"
    // form "${" only together.
    std::string group;
    NicknameEntry entry = requestedEntry(request);
    formatNicknameEntry(&entry, group);
    return keepsClientTextLiteral(group, 0, group.size());
}

// The stored value after the change, where the client's new group stands in it, and the
// list's size before and after.
struct StoredList {
    std::string text;
    // Equal to text.size() when the request only removes a nickname.
    size_t groupAt;
    StoredListSize before;
    StoredListSize after;
};

// The value saveDeviceNicknames stores for `text`: without its last comma.
size_t storedBytes(size_t textSize) {
    // Follows the size test in saveDeviceNicknames: 20 bytes of groups are stored as 19, and an
    // empty text stays 0.
    return textSize > 1 ? textSize - 1 : textSize;
}

// Works out the result of the rename without touching the list, so that a refusal has nothing to
// undo.
StoredList listAfter(const RenameRequest& request) {
    StoredList list{};
    size_t textBefore = 0;
    {
        MutexLock lock(nicknameList->mutex);
        listForEachLocked(nicknameList, [&](const NicknameEntry* entry) {
            size_t at = list.text.size();
            formatNicknameEntry(entry, list.text);
            textBefore += list.text.size() - at;
            ++list.before.entries;
            if (!requestMatches(request, entry)) {
                ++list.after.entries;
                return;
            }
            // The entry was formatted to measure it and is cut off again, as the request replaces
            // it. With groups of 20 and 24 bytes, the second replaced by one of 22, `textBefore`
            // is 44 and the text ends at 42, giving 43 bytes before and 41 after.
            list.text.resize(at);
        });
    }
    list.groupAt = list.text.size();
    // An empty nickname is a request to remove, so no new group follows.
    if (request.nickname[0]) {
        NicknameEntry entry = requestedEntry(request);
        formatNicknameEntry(&entry, list.text);
        ++list.after.entries;
    }
    list.before.bytes = storedBytes(textBefore);
    list.after.bytes = storedBytes(list.text.size());
    return list;
}

std::string currentNickname(const RenameRequest& request) {
    MutexLock lock(nicknameList->mutex);
    const NicknameEntry* entry = listFindLocked(
        nicknameList, [&](const NicknameEntry* listed) { return requestMatches(request, listed); });
    // The text is copied while the lock is held; the entry may be freed afterwards.
    return entry ? entry->nicknameText : "";
}

void applyRename(const RenameRequest& request, uint16_t connectionId) {
    MutexLock applying(nicknameMutex);
    // The list changes only under nicknameMutex, so the text checked is the text saved.
    StoredList after = listAfter(request);
    // Checks the client's group again where it will stand in the whole value; the range is empty
    // for a removal.
    if (!keepsClientTextLiteral(after.text, after.groupAt, after.text.size() - after.groupAt)) {
        logError("Refused nickname change for device %u from connection %u, the stored "
                 "nicknames would hold \"${\"",
                 request.address, connectionId);
        return;
    }
    if (!storedListTakes(after.before, after.after)) {
        logError("Refused nickname change for device %u from connection %u, DeviceNicknames is "
                 "full (at most %zu entries, %zu bytes)",
                 request.address, connectionId, STORED_LIST_MAX_ENTRIES, STORED_LIST_MAX_BYTES);
        return;
    }
    {
        // Both refusals lie above this point, so a refused request leaves the list and the stored
        // value as they were. Old matches go first, or the new entry would be removed with them.
        MutexLock lock(nicknameList->mutex);
        removeEntriesLocked(
            [&](const NicknameEntry* entry) { return requestMatches(request, entry); });
    }
    // The list lock was released after the removal, so a lookup made at this moment may find no
    // nickname for the device.
    if (request.nickname[0]) listAppend(nicknameList, new NicknameEntry(requestedEntry(request)));
    saveDeviceNicknames();

    // Every listed device is announced, since one serial or address-0 entry can name several.
    // Addresses are collected first because sendDeviceInfo takes deviceList->mutex itself; a
    // device that goes meanwhile is read as DEVICE_REMOVED.
    std::vector<uint32_t> addresses;
    {
        MutexLock lock(deviceList->mutex);
        listForEachLocked(
            deviceList, [&](const DeviceRecord* device) { addresses.push_back(device->address); });
    }
    for (uint32_t address : addresses)
        sendDeviceInfo(address, 0, nullptr);
}

void renameDevice(const uint8_t* message, uint16_t connectionId) {
    // readRequest reads the ids, address and nickname unconditionally, so a shorter payload has to
    // be turned away first.
    if (getU32(message + SIZE_OFFSET) < REQUEST_SIZE) {
        logError("Refused nickname change from connection %u, the request is incomplete",
                 connectionId);
        return;
    }
    RenameRequest request = readRequest(message);
    if (!storableInList(request)) {
        logError("Refused nickname change for device %u from connection %u, the nickname or "
                 "serial holds a line break, a comma or \"${\"",
                 request.address, connectionId);
        return;
    }

    // Copied so that the hook's command runs without the device-list lock. When no device has the
    // address, the path stays empty and the descriptors null, and the request still goes on.
    char sysfsPath[255] = "";
    std::unique_ptr<uint8_t[]> descriptors;
    {
        MutexLock lock(deviceList->mutex);
        if (const DeviceRecord* device = findDeviceLocked(request.address)) {
            copyText(sysfsPath, device->sysfsPath);
            descriptors.reset(new uint8_t[DEVICE_DESCRIPTORS_SIZE]);
            memcpy(descriptors.get(), device->descriptors, DEVICE_DESCRIPTORS_SIZE);
        }
    }
    std::string nickname = currentNickname(request);
    ClientSnapshot client{};
    char addressText[64] = "";
    // A requester that has gone has no address: the placeholder is empty.
    const char* clientIp =
        clientPort.copyClient(connectionId, &client)
            ? addressToText(reinterpret_cast<const sockaddr*>(&client.peerAddress), addressText,
                            sizeof addressText)
            : addressText;

    // Four name and value pairs, hence the count of 8 below. The values point into locals that
    // have to outlive the findDeviceHook call.
    const char* placeholders[] = {"$NICKNAME$",     nickname.c_str(), "$NEW_NICKNAME$",
                                  request.nickname, "$CLIENT_ID$",    client.clientIdText,
                                  "$CLIENT_IP$",    clientIp};
    int32_t exitStatus = NO_EXIT_STATUS;
    int hook =
        findDeviceHook("onChangeNickname", request.vendorId, request.productId, nullptr, sysfsPath,
                       request.address, descriptors.get(), placeholders, 8, &exitStatus);
    descriptors.reset();
    // Only a command that ran to its end answers; every other outcome lets the change through.
    if (hook == HOOK_CONTINUE) exitStatus = NO_EXIT_STATUS;
    // Status 2 refuses and tells the client, any other non-zero status refuses silently, and 0 or
    // no status applies the change.
    if (exitStatus == 2) {
        if (uint8_t* notice = clientPort.makeTextNotice("INSUFFICIENT_PERMISSIONS_MSG"))
            clientPort.queueMessage(connectionId, notice);
        return;
    }
    if (exitStatus != 0 && exitStatus != NO_EXIT_STATUS) return;
    applyRename(request, connectionId);
}

} // namespace

void createNicknameList() {
    nicknameList = listCreate<NicknameEntry>();
}

void loadDeviceNicknames() {
    std::optional<std::string> value = getProperty(NICKNAMES_KEY, nullptr);
    if (!value) return;
    // Parsed into a vector first, so that a value found corrupt halfway never reaches the list.
    std::vector<std::unique_ptr<NicknameEntry>> entries;
    std::string reason = parseNicknames(*value, entries);
    if (!reason.empty()) {
        logError("Corrupt nicknames in server configuration (%s), deleting...", reason.c_str());
        freeEntries();
        // Saving the emptied list overwrites the corrupt value, so the next load does not meet it
        // again.
        saveDeviceNicknames();
        return;
    }
    // Ownership passes to the list; entries are deleted when they are replaced or the list is
    // emptied.
    for (auto& entry : entries)
        listAppend(nicknameList, entry.release());
}

void saveDeviceNicknames() {
    // The text is built under the lock and stored after its release, so readers do not wait for
    // setProperty.
    std::string text;
    {
        MutexLock lock(nicknameList->mutex);
        listForEachLocked(nicknameList,
                          [&](const NicknameEntry* entry) { formatNicknameEntry(entry, text); });
    }
    if (text.size() > 1 && text.back() == ',') text.pop_back();
    setProperty(NICKNAMES_KEY, text);
}

void destroyNicknameList() {
    // Allows the call when the list was never created or is already gone.
    if (!nicknameList) return;
    freeEntries();
    listDestroy(nicknameList);
    nicknameList = nullptr;
}

// Appends one group, comma included, so that groups can follow each other directly:
// "Desk,1234,5678,114," for a device, "DeskAB12,0000,0000,4," for the serial "AB12".
// parseNicknames depends on this layout.
void formatNicknameEntry(const NicknameEntry* entry, std::string& text) {
    bool serial = isSerialEntry(entry);
    // Even with two 8-digit ids and a 10-digit address the text is 30 characters long.
    char numbers[40];
    snprintf(numbers, sizeof numbers, ",%04x,%04x,%u,", serial ? 0u : entry->vendorId,
             serial ? 0u : entry->productId,
             serial ? static_cast<unsigned>(strlen(entry->serial)) : entry->address);
    text += entry->nicknameText;
    if (serial) text += entry->serial;
    text += numbers;
}

// The first matching entry in list order wins. The result points into that entry and is valid only
// while the caller holds nicknameList->mutex.
const char* findNicknameLocked(uint32_t vendorId, uint32_t productId, uint32_t address,
                               const char* serial) {
    bool hasSerial = serial && serial[0];
    const NicknameEntry* found = listFindLocked(nicknameList, [&](const NicknameEntry* entry) {
        // With a serial at hand, a serial entry is decided by the serial alone; its zero ids are
        // not compared.
        if (hasSerial && entry->vendorId == 0) return strcmp(entry->serial, serial) == 0;
        if (isAddressEntry(entry) && entry->address == address) return true;
        // Address 0 stands for every device with these ids.
        return entry->vendorId == vendorId && entry->productId == productId &&
               (entry->address == 0 || entry->address == address);
    });
    return found ? found->nicknameText : nullptr;
}

std::string nicknameOf(uint32_t vendorId, uint32_t productId, uint32_t address,
                       const char* serial) {
    // Parts of the manager run without the list (tools and tests that build no nicknames).
    if (!nicknameList) return "";
    MutexLock lock(nicknameList->mutex);
    const char* nickname = findNicknameLocked(vendorId, productId, address, serial);
    // The returned string is built before `lock` is released, so the entry cannot be freed during
    // the copy.
    return nickname ? nickname : "";
}

void changeNicknameThread(NicknameChange* change) {
    // An exception that left a thread's function would end the whole process; here it costs only
    // this one request.
    try {
        renameDevice(change->message, change->connectionId);
    } catch (const std::exception& e) {
        logError("Nickname change from connection %u failed, %s", change->connectionId, e.what());
    }
    // `change` and its message belong to this function and are released whether the rename was
    // applied, refused or failed. The message goes first, as it is reached through `change`.
    clientPort.freeMessage(change->message);
    delete change;
}
