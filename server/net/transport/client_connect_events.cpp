/*
 * Runs the configured shell command when a client connects or disconnects, without holding up the
 * caller. Each start function fills a heap event with copies and hands it to a detached thread,
 * which expands the placeholders, runs the command, logs the outcome and frees the event. If the
 * thread cannot start, the event is freed on the spot and the command is not run.
 */
#include "net/transport/client_connect_events.h"

#include "core/event_command.h"
#include "core/log.h"
#include "core/text.h"
#include "core/threads.h"

#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sys/wait.h>

namespace {

struct ClientConnectEvent {
    char addressText[256];
    uint16_t connectionId;
    std::string command;
};

struct ClientDisconnectEvent {
    uint16_t connectionId;
    std::string reason;
    std::string command;
    char clientIdText[64];
    char addressText[256];
};

// Log lines show the configured command: the expanded one begins with the values' assignments.
void runEventCommand(const char* eventName, const std::string& command,
                     const std::string& configured) {
    int status = 0;
    // A nonzero result is an error number: the command did not start, so its status is not looked
    // at.
    if (int err = runShellCommand(command.c_str(), &status)) {
        logError("Error %d starting \"%s\", %s", err, configured.c_str(), errorText(err));
        return;
    }
    int err = errno;
    logInfo("%s '%s'", eventName, configured.c_str());
    if (WIFSIGNALED(status))
        logError("Error %d running \"%s\", %s", err, configured.c_str(), errorText(err));
}

void* clientConnectEventThread(void* argument) {
    auto* event = static_cast<ClientConnectEvent*>(argument);
    char id[8];
    // The largest id, 65535, takes five digits and the terminator, so it fits.
    snprintf(id, sizeof id, "%u", unsigned(event->connectionId));
    // The table only points into the event and `id`, so both must stay in place until the template
    // is expanded.
    const CommandPlaceholder placeholders[] = {{"$ADDRESS$", event->addressText},
                                               {"$CLIENT_IP$", event->addressText},
                                               {"$ID$", id},
                                               {"$CONNECTION_ID$", id}};
    runEventCommand("onClientConnect", expandCommandTemplate(event->command, placeholders),
                    event->command);
    // Freed only now, because the log lines of runEventCommand still read the command from it.
    delete event;
    return nullptr;
}

void* clientDisconnectEventThread(void* argument) {
    auto* event = static_cast<ClientDisconnectEvent*>(argument);
    char id[8];
    snprintf(id, sizeof id, "%u", unsigned(event->connectionId));
    const CommandPlaceholder placeholders[] = {{"$REASON$", event->reason.c_str()},
                                               {"$CLIENT_IP$", event->addressText},
                                               {"$CLIENT_ID$", event->clientIdText},
                                               {"$ID$", id},
                                               {"$CONNECTION_ID$", id}};
    runEventCommand("onClientDisconnect", expandCommandTemplate(event->command, placeholders),
                    event->command);
    delete event;
    return nullptr;
}

// Ownership of the event passes to the thread once it starts, and it may already be freed when
// startThread returns. Only on failure, when `entry` never runs, is it deleted here.
template <typename Event> void startDetached(void* (*entry)(void*), Event* event) {
    if (int rc = startThread(entry, event, true)) {
        logConnectError("Error %d creating a client event thread, %s", rc, errorText(rc));
        delete event;
    }
}

} // namespace

void startClientConnectEvent(const std::string& command, const char* addressText,
                             uint16_t connectionId) {
    auto* event = new ClientConnectEvent{};
    // The caller's text may be a local buffer, as in addConnection, that is gone before the thread
    // reads it.
    copyText(event->addressText, addressText);
    event->connectionId = connectionId;
    event->command = command;
    startDetached(clientConnectEventThread, event);
}

void startClientDisconnectEvent(const std::string& command, uint16_t connectionId,
                                const char* reason, const char* clientIdText,
                                const char* addressText) {
    // Nothing in the event refers to the Client record, which endRemoval deletes soon after this
    // call while the command may still be running.
    auto* event = new ClientDisconnectEvent{};
    event->connectionId = connectionId;
    event->reason = reason;
    event->command = command;
    copyText(event->clientIdText, clientIdText);
    copyText(event->addressText, addressText);
    startDetached(clientDisconnectEventThread, event);
}
