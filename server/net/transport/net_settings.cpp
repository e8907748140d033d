/*
 * Fills the process-wide settings from the configuration store, taking the fallback for
 * pingTimeout from a default-constructed NetSettings.
 */
#include "net/transport/net_settings.h"

#include "core/config_store.h"

NetSettings netSettings{};

void loadNetSettings() {
    const NetSettings defaults;
    netSettings.remoteAdmin = getBoolPropertyOr("RemoteAdmin", nullptr);
    netSettings.hideClientInfo = getBoolProperty("HideClientInfo");
    netSettings.pingTimeout = getIntProperty("PingTimeout", defaults.pingTimeout);
    netSettings.traceMsgs = getBoolProperty("TraceMsgs");
}
