/*
 * Edits the comma-separated IgnoredDevices property for clients, in both directions. An ignore
 * builds one entry text, has a callback of updateProperty append it, then unmanages the listed
 * devices that entry covers; an un-ignore has a second callback rewrite the list without the
 * matching entries and ends with a rescan. Each callback gets its input and reports its refusals
 * through an edit struct passed as the user pointer. The OnDeviceIgnore command runs apart from
 * this, and its result has to be obtained before ignoreDevice is called.
 */
#include "usb/devices/device_ignoring.h"

#include "core/config_store.h"
#include "core/event_command.h"
#include "core/log.h"
#include "core/stored_list_bound.h"
#include "usb/binding/client_port.h"
#include "usb/binding/event_command_fields.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"
#include "usb/discovery/admission.h"
#include "usb/discovery/config_lists.h"
#include "usb/discovery/device_discovery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// vendor, product and serial of an entry or request text; ids are hexadecimal, cut to 16 bits.
struct EntryIds {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool anyProduct = true; // a vendor alone, "*" or 0, as admission reads them
    std::optional<std::string> serial;
};

// "1234/5678/AB" gives vendor 0x1234, product 0x5678, anyProduct false and serial "AB". "1234"
// returns at the missing slash with anyProduct still true and no serial.
EntryIds parseEntry(const std::string& text) {
    EntryIds ids;
    ids.vendorId = static_cast<uint16_t>(strtoul(text.c_str(), nullptr, 16));
    size_t slash = text.find('/');
    if (slash == std::string::npos) return ids;
    // strtoul stops at the second slash, so a serial never runs into the product number; for "*"
    // it finds no digit and gives 0.
    ids.productId = static_cast<uint16_t>(strtoul(text.c_str() + slash + 1, nullptr, 16));
    ids.anyProduct = text.compare(slash + 1, 1, "*") == 0 || ids.productId == 0;
    size_t second = text.find('/', slash + 1);
    // Everything after the second slash is the serial. "1234/5678/" therefore has a serial that is
    // empty, which is not the same as having none.
    if (second != std::string::npos) ids.serial = text.substr(second + 1);
    return ids;
}

// Input and result of addIgnoredEntry. The pointers are borrowed and must stay valid until
// updateProperty returns; `covered` and `full` tell the two reasons for leaving the list alone
// apart.
struct IgnoreEdit {
    const std::string* entry;
    uint16_t vendorId;
    uint16_t productId;
    const char* serial;
    bool covered = false;
    bool full = false;
};

// An entry covers a request only when it is at least as broad. "1234" covers 1234:5678 with or
// without a serial, but "1234/5678/AB" does not cover a request without a serial, so the broader
// entry is still added.
bool coversRequest(const std::string& entry, const IgnoreEdit& edit) {
    EntryIds ids = parseEntry(entry);
    if (ids.vendorId != edit.vendorId) return false;
    if (!ids.anyProduct && ids.productId != edit.productId) return false;
    return !ids.serial ||
           (edit.serial && strncmp(ids.serial->c_str(), edit.serial, IGNORE_SERIAL_SIZE) == 0);
}

// Matching reads the expanded entries; the raw value is what is kept, so an administrator's
// ${NAME} in it stays a reference. One pass over the list, then one append.
bool addIgnoredEntry(std::string& value, void* user) {
    auto* edit = static_cast<IgnoreEdit*>(user);
    std::vector<std::string> list = splitList(expandPropertyText(value, "IgnoredDevices"), ',');
    for (const std::string& entry : list)
        if (coversRequest(entry, *edit)) {
            edit->covered = true;
            return false;
        }
    // The separating comma counts only when something precedes it: a 9-byte value and a 9-byte
    // entry grow to 19 bytes.
    size_t grown = value.size() + (value.empty() ? 0 : 1) + edit->entry->size();
    // Entries are counted after expansion, so a ${NAME} holding three entries counts as three,
    // while the bytes are those of the raw value that is stored.
    if (!storedListTakes({list.size(), value.size()}, {list.size() + 1, grown})) {
        edit->full = true;
        return false;
    }
    if (!value.empty()) value += ",";
    value += *edit->entry;
    return true;
}

struct UnignoreEdit {
    EntryIds request;
    std::string reference; // the piece whose ${NAME} holds the entry; empty when none does
};

bool namesRequest(const std::string& entry, const EntryIds& request) {
    EntryIds ids = parseEntry(entry);
    return ids.vendorId == request.vendorId && ids.productId == request.productId &&
           ids.serial == request.serial;
}

// Entries written outside a reference are dropped; one that a ${NAME} holds is the
// administrator's, set where the variable is, and refuses the whole edit.
bool dropIgnoredEntries(std::string& value, void* user) {
    auto* edit = static_cast<UnignoreEdit*>(user);
    std::string kept;
    for (const std::string& raw : splitList(value, ',')) {
        std::string expanded = expandPropertyText(raw, "IgnoredDevices");
        // Text that expansion leaves unchanged holds no reference, so this piece may be dropped by
        // itself.
        if (expanded == raw) {
            if (namesRequest(raw, edit->request)) continue;
        } else {
            for (const std::string& entry : splitList(expanded, ','))
                if (namesRequest(entry, edit->request)) {
                    // `value` has not been assigned yet, so entries already skipped in this pass
                    // are still in it.
                    edit->reference = raw;
                    return false;
                }
        }
        if (!kept.empty()) kept += ",";
        kept += raw;
    }
    value = kept;
    return true;
}

// The first managed device the entry keeps back that no removal has claimed yet.
std::optional<uint32_t> firstIgnoredDevice(const std::string& entry) {
    // Only the address leaves this function, because the record may be freed once the lock is
    // released.
    MutexLock lock(deviceList->mutex);
    const DeviceRecord* device = listFindLocked(deviceList, [&](const DeviceRecord* listed) {
        return !listed->unmanaging &&
               ignoredEntryCovers(entry, listed->vendorId, listed->productId, listed->serial);
    });
    if (!device) return std::nullopt;
    return device->address;
}

// A ',' would split the stored entry in two, and '/' is what separates its fields.
bool isIgnorableSerial(const char* serial) {
    return isClientConfigText(serial) && !strchr(serial, ',') && !strchr(serial, '/');
}

} // namespace

int runOnDeviceIgnore(const std::string& commandTemplate, uint16_t connectionId, uint16_t vendorId,
                      uint16_t productId, const char* serial) {
    char vendorText[8], productText[8];
    snprintf(vendorText, sizeof vendorText, "%04x", vendorId);
    snprintf(productText, sizeof productText, "%04x", productId);
    ClientTexts client = readClientTexts(connectionId);
    const CommandPlaceholder placeholders[] = {
        {"$VENDOR_ID$", vendorText},          {"$PRODUCT_ID$", productText}, {"$SERIAL$", serial},
        {"$CLIENT_ID$", client.clientIdText}, {"$CLIENT_IP$", client.ip()},
    };
    int status = runDeviceCommand(expandCommandTemplate(commandTemplate, placeholders),
                                  "Error %d starting OnDeviceIgnore, %s",
                                  "Error %d unhandled signal %d:%d running OnDeviceIgnore, %s",
                                  "Error %d running onDeviceIgnore script, %s");
    // Only exit status 1 allows the ignore. Status 2 refuses with a notice to the client, 0 and
    // negative results refuse silently, and any other status is logged and refuses too.
    if (status == 1) return 1;
    if (status == 2) {
        if (uint8_t* notice = clientPort.makeTextNotice("INSUFFICIENT_PERMISSIONS_MSG"))
            clientPort.queueMessage(connectionId, notice);
    } else if (status >= 0 && status != 0) {
        logError("Unknown return value %d from OnDeviceIgnore", status);
    }
    return 0;
}

std::optional<std::string> ignoreEntryFor(uint16_t vendorId, uint16_t productId,
                                          const char* serial) {
    // The ids take at most 10 characters ("ffff/ffff/"), which leaves room for a serial of
    // IGNORE_SERIAL_SIZE and the terminator.
    char entryText[32 + IGNORE_SERIAL_SIZE];
    if (serial)
        snprintf(entryText, sizeof entryText, "%x/%x/%s", vendorId, productId, serial);
    else
        snprintf(entryText, sizeof entryText, "%x/%x", vendorId, productId);
    // The entry is what is stored: it is checked as a whole, not only its parts.
    if ((serial && !isIgnorableSerial(serial)) || !isClientConfigText(entryText)) {
        logError("Error, refused to ignore device %04x:%04x: its serial holds a character that "
                 "cannot be stored",
                 vendorId, productId);
        return std::nullopt;
    }
    return entryText;
}

// The entry is stored before any device is removed, so admission already finds it when it next
// looks at one of these devices. When an existing entry covers the request, no device is removed
// here.
void ignoreDevice(uint16_t vendorId, uint16_t productId, const char* serial) {
    std::optional<std::string> entry = ignoreEntryFor(vendorId, productId, serial);
    if (!entry) return;
    std::optional<std::string> fallback = defaultIgnoredDevices();
    IgnoreEdit edit{&*entry, vendorId, productId, serial};
    if (!updateProperty("IgnoredDevices", addIgnoredEntry, &edit,
                        fallback ? fallback->c_str() : nullptr) ||
        edit.covered)
        return;
    if (edit.full) {
        logError("Error, refused to ignore device %04x:%04x: IgnoredDevices is full (at most %zu "
                 "entries, %zu bytes)",
                 vendorId, productId, STORED_LIST_MAX_ENTRIES, STORED_LIST_MAX_BYTES);
        return;
    }
    // One device per pass, because unmanageDevice takes deviceList->mutex itself. The loop ends
    // because a device that is claimed or unlisted is no longer returned. The 0 leaves out the
    // onDeviceUnplug hook.
    while (std::optional<uint32_t> address = firstIgnoredDevice(*entry))
        unmanageDevice(*address, 0);
}

void unignoreDevice(const char* entryText) {
    if (!getRawProperty("IgnoredDevices", nullptr) && !defaultIgnoredDevices()) return;
    std::optional<std::string> fallback = defaultIgnoredDevices();
    UnignoreEdit edit{parseEntry(entryText), {}};
    updateProperty("IgnoredDevices", dropIgnoredEntries, &edit,
                   fallback ? fallback->c_str() : nullptr);
    if (!edit.reference.empty()) {
        logError("Error, refused to un-ignore device %04x:%04x: its entry comes from %s in "
                 "IgnoredDevices",
                 edit.request.vendorId, edit.request.productId, edit.reference.c_str());
        return;
    }
    // Admission has to look at the devices again to share one that was kept back; the rescan is
    // requested whether or not an entry matched.
    requestRescan();
}
