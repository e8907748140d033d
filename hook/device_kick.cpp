// onDeviceKick: a client may take a device from its current user only from an admin address.
#include "hook_env.h"
#include "hooks.h"
#include "panel.h"
#include "queue_records.h"

#include <syslog.h>

// Checks the caller's address against the panel's admin list and reports the decision as an event.
// Denial is the default: too few arguments return 0, and an unloaded panel skips the address check
// and denies. The event is posted before the panel is freed, and both outcomes carry the same
// details.
int onDeviceKick(int count, char** args) {
    if (count < 9) {
        hookLog(LOG_ERR, "onDeviceKick: %d arguments, expected 9", count);
        return 0;
    }
    PanelConfig panel;
    panelLoad(&panel);
    PanelPlace place = panelPlaceOf(panel, deviceNameOf(args[8]));
    bool allowed = panel.loaded && panelIsAdmin(panel.doc.root, true, "WhitelistAdminIP", args[4]);
    if (allowed)
        postEvent(EVENT_LEVEL_INFO, "%s (%s) allow kick HUB[%s],PORT[%s],ALIAS[%s] on %s (%s)",
                  args[4], args[3], place.hub, place.port, args[9], args[6], args[5]);
    else
        postEvent(EVENT_LEVEL_WARNING, "%s (%s) deny kick HUB[%s],PORT[%s],ALIAS[%s] on %s (%s)",
                  args[4], args[3], place.hub, place.port, args[9], args[6], args[5]);
    panelFree(&panel);
    return allowed ? 1 : 0;
}
