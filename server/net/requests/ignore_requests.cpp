#include "core/byte_order.h"
#include "core/config_store.h"
#include "core/text.h"
#include "net/requests/handlers.h"
#include "net/requests/request_checks.h"
#include "net/transport/message_header.h"
#include "usb/devices/device_ignoring.h"

#include <cstring>
#include <optional>
#include <string>

namespace {

// MSG_IGNORE_DEVICE: vendor (2), product (2), has-serial (1), serial (128, NUL-terminated).
constexpr uint32_t IGNORE_SERIAL_OFFSET = 5;
constexpr uint32_t IGNORE_FIXED_SIZE = 4;
// The serial counts only when the payload reaches past its field's start by more than 127 bytes.
constexpr uint32_t IGNORE_WITH_SERIAL_SIZE = 133;

} // namespace

void handleIgnoreDevice(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!payloadHolds(connectionId, message, IGNORE_FIXED_SIZE)) return;
    const uint8_t* payload = messagePayload(message);
    uint16_t vendorId = getU16(payload);
    uint16_t productId = getU16(payload + 2);
    char serial[IGNORE_SERIAL_SIZE] = "";
    bool hasSerial = messageSize(message) >= IGNORE_WITH_SERIAL_SIZE && payload[4] != 0;
    if (hasSerial) {
        memcpy(serial, payload + IGNORE_SERIAL_OFFSET, sizeof serial - 1);
        serial[sizeof serial - 1] = '\0';
    }
    const char* requestSerial = hasSerial ? serial : nullptr;

    std::optional<std::string> command = getProperty("OnDeviceIgnore", nullptr);
    if (command && !runOnDeviceIgnore(*command, connectionId, vendorId, productId, requestSerial))
        return;
    ignoreDevice(vendorId, productId, requestSerial);
}

void handleUnignoreDevice(uint16_t, const uint8_t* message, uint8_t) {
    // The text ends at its NUL or at the end of the payload.
    const char* text = reinterpret_cast<const char*>(messagePayload(message));
    unignoreDevice(std::string(text, strnlen(text, messageSize(message))).c_str());
}
