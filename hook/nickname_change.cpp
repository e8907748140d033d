// onChangeNickname: an admin address may rename a device; the name is stored in the panel.
#include "atomic_file.h"
#include "hook_env.h"
#include "hooks.h"
#include "panel.h"
#include "queue_records.h"
#include "utf8_lower.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Stores the new nickname of the port; false after a log line.
bool storeNickname(PanelConfig& panel, YNode* port, const char* nickname) {
    const char* path = hookPaths().panel.c_str();
    if (!utf8ValidNoSurrogates(nickname, strlen(nickname))) {
        hookLog(LOG_ERR, "nickname is not valid UTF-8, not saved");
        return false;
    }
    // An empty nickname removes the key instead of storing an empty string. Both branches change
    // only the document in memory, and a failed set aborts before anything is written.
    if (!*nickname)
        ydocMapRemove(port, "nickname");
    else if (ydocMapSetString(&panel.doc, port, "nickname", nickname) < 0)
        abort();
    size_t length = 0;
    char* text = ydocSave(&panel.doc, &length);
    if (!text) {
        hookLog(LOG_ERR, "cannot save %s: %s", path, panel.doc.error);
        return false;
    }
    int rc = writeFileAtomically(path, text, length);
    // errno is copied before free, which may change it, so that the log line names the write's own
    // error.
    int saved = errno;
    free(text);
    if (rc != 0) {
        hookLog(LOG_ERR, "cannot save %s: %s", path, strerror(saved));
        return false;
    }
    return true;
}

} // namespace

// Returns 0 when the rename is allowed and 1 otherwise. Once the lock step is reached, one event
// is posted for either outcome.
int onChangeNickname(int count, char** args) {
    if (count < 7) {
        hookLog(LOG_ERR, "onChangeNickname: %d arguments, expected 7", count);
        return 1;
    }
    // Both leading arguments must be "ffff"; otherwise the hook ends with 1, without a log line,
    // an event or taking the lock.
    if (strcmp(args[1], "ffff") != 0 || strcmp(args[2], "ffff") != 0) return 1;
    const char* oldName = args[3];
    const char* newName = args[4];
    const char* clientId = args[5];
    const char* address = args[6];
    auto deny = [&](const char* hub, const char* port) {
        postEvent(EVENT_LEVEL_WARNING,
                  "%s [%s] deny to rename device HUB[%s],PORT[%s] from \"%s\" to \"%s\"", address,
                  clientId, hub, port, oldName, newName);
        return 1;
    };
    const char* lockPath = hookPaths().lock.c_str();
    // The lock is taken before the panel is loaded and kept until after the save, so two runs
    // cannot both read the old file and then overwrite each other's change. LOCK_EX waits for the
    // current holder.
    int lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        hookLog(LOG_ERR, "%s: %s", lockPath, strerror(errno));
        if (lock >= 0) close(lock);
        // The panel has not been read yet, so the event carries empty hub and port labels.
        return deny("", "");
    }
    PanelConfig panel;
    panelLoad(&panel);
    // The match points into the panel's document, so storeNickname edits that document directly
    // and panelFree must come after the last use.
    PanelPlace place = panelPlaceOf(panel, deviceNameOf(args[7]));
    bool allowed = panel.loaded && panelIsAdmin(panel.doc.root, true, "RenameAdminIP", address);
    // An allowed client whose device matches no port skips the save and still gets status 0. A
    // failed save turns the outcome into a denial.
    if (allowed && place.match.port) allowed = storeNickname(panel, place.match.port, newName);
    int status;
    if (allowed) {
        postEvent(EVENT_LEVEL_INFO,
                  "%s [%s] allow to rename device HUB[%s],PORT[%s] from \"%s\" to \"%s\"", address,
                  clientId, place.hub, place.port, oldName, newName);
        status = 0;
    } else {
        status = deny(place.hub, place.port);
    }
    panelFree(&panel);
    close(lock);
    return status;
}
