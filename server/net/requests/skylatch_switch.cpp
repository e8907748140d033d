#include "core/config_store.h"
#include "net/requests/handlers.h"
#include "net/requests/request_checks.h"
#include "net/requests/request_layouts.h"
#include "net/transport/message_header.h"
#include "net/transport/network_service.h"

#include <cstring>

namespace {

// The relay service, found by the word its names share. Caller holds serviceList->mutex.
NetworkService* findRelayServiceLocked() REQUIRES(serviceList->mutex) {
    return listFindLocked(serviceList, [](const NetworkService* service) {
        return strstr(service->name, "Skylatch");
    });
}

} // namespace

// The relay service broadcasts MSG_SERVER_INFO itself when it starts or stops.
void handleSkylatchSwitch(uint16_t connectionId, const uint8_t* message, uint8_t) {
    SkylatchSwitchRequest request;
    if (!remoteAdminAllows(connectionId, message) ||
        !payloadHolds(connectionId, message, SKYLATCH_SWITCH_FIXED_BYTES) ||
        !decodeSkylatchSwitchRequest(messagePayload(message), messageSize(message), request))
        return;
    bool on = request.on;
    if (on) setProperty("Skylatch", "1");
    MutexLock lock(serviceList->mutex);
    NetworkService* relay = findRelayServiceLocked();
    if (!relay) return;
    if (on)
        relay->start(relay);
    else
        relay->stop(relay, 0);
}
