#include "core/config_store.h"
#include "core/text.h"
#include "net/requests/handlers.h"
#include "net/requests/request_checks.h"
#include "net/requests/request_layouts.h"
#include "net/transport/message_header.h"
#include "usb/devices/device_ignoring.h"

#include <cstring>
#include <optional>
#include <string>

void handleIgnoreDevice(uint16_t connectionId, const uint8_t* message, uint8_t) {
    IgnoreDeviceRequest request;
    if (!payloadHolds(connectionId, message, IGNORE_DEVICE_FIXED_BYTES) ||
        !decodeIgnoreDeviceRequest(messagePayload(message), messageSize(message), request))
        return;
    const char* requestSerial = request.hasSerial ? request.serial : nullptr;
    // A request the list would refuse is refused before the command answers it (and perhaps
    // tells the client it may not).
    if (!ignoreEntryFor(request.vendorId, request.productId, requestSerial)) return;

    std::optional<std::string> command = getProperty("OnDeviceIgnore", nullptr);
    if (command && !runOnDeviceIgnore(*command, connectionId, request.vendorId, request.productId,
                                      requestSerial))
        return;
    ignoreDevice(request.vendorId, request.productId, requestSerial);
}

void handleUnignoreDevice(uint16_t, const uint8_t* message, uint8_t) {
    // The text ends at its NUL or at the end of the payload.
    const char* text = reinterpret_cast<const char*>(messagePayload(message));
    unignoreDevice(std::string(text, strnlen(text, messageSize(message))).c_str());
}
