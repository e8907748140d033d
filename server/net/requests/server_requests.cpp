// Requests that act on the server rather than on a device: rename, custom events, forwarding.
#include "net/requests/server_requests.h"

#include "core/config_store.h"
#include "core/event_command.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/requests/handlers.h"
#include "net/requests/request_checks.h"
#include "net/requests/server_info.h"
#include "net/transport/client_list.h"
#include "net/transport/client_threads.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "usb/binding/client_port.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>

namespace {

constexpr size_t NEW_NAME_SIZE = 128;
constexpr size_t UUID_SIZE = 16;
// Each rename waits on its command on a thread of its own; more at once than this are refused.
constexpr unsigned MAX_RUNNING_RENAMES = 8;

// Allocated by the handler; once the thread has started it belongs to the thread, which deletes
// it.
struct RenameRequest {
    uint16_t connectionId;
    char newName[NEW_NAME_SIZE];
};

Mutex renamesMutex;
std::condition_variable renamesEnded;
unsigned runningRenames GUARDED_BY(renamesMutex) = 0;

// Gives back one slot, whether the thread ran to its end or never started. The count changes under
// the mutex, so a waiter cannot miss the step to zero.
void renameEnded() {
    MutexLock lock(renamesMutex);
    if (--runningRenames == 0) renamesEnded.notify_all();
}

// The command's answer: true when the rename goes ahead.
bool renameAllowed(const std::string& commandTemplate, const RenameRequest& request) {
    ClientTexts client = readClientTexts(request.connectionId);
    // A 16-bit id has at most five digits (65535), so 8 bytes hold it with its NUL.
    char connectionText[8];
    snprintf(connectionText, sizeof connectionText, "%u", unsigned(request.connectionId));
    // The entries refer to `client`, `request` and `connectionText`, which all have to outlive the
    // expansion below.
    const CommandPlaceholder placeholders[] = {
        {"$NEW_NAME$", request.newName},
        {"$CLIENT_IP$", client.ip()},
        {"$CLIENT_ID$", client.clientIdText},
        {"$CONNECTION_ID$", connectionText},
    };
    std::string command = expandCommandTemplate(commandTemplate, placeholders);
    int status = 0;
    if (int err = runShellCommand(command.c_str(), &status)) {
        // The configured text: the expanded one begins with the values' assignments.
        logError("Error %d starting onServerRename \"%s\", %s", err, commandTemplate.c_str(),
                 errorText(err));
        return false;
    }
    // The spawn succeeded, so no errno describes what follows.
    if (WIFSIGNALED(status)) {
        logError("Error %d (%s) unhandled signal %d:%d running onRenameServer", 0, errorText(0),
                 WEXITSTATUS(status), WTERMSIG(status));
        return false;
    }
    if (!WIFEXITED(status)) return false;
    // Exit code 1 allows the rename and 2 refuses it with a notice to the client. Any other code,
    // 0 included, refuses it without one.
    if (WEXITSTATUS(status) == 2) {
        queueMessage(request.connectionId, makeTextNotice("INSUFFICIENT_PERMISSIONS_MSG"));
        return false;
    }
    return WEXITSTATUS(status) == 1;
}

// Runs on its own thread because the command may take long. With no command configured the rename
// goes ahead unasked.
void renameServerThread(RenameRequest* request) {
    std::optional<std::string> command = getRawProperty("OnServerRename", nullptr);
    if (!command || renameAllowed(*command, *request)) {
        // Stored before the broadcast, since the notice reads ServerName back from the
        // configuration.
        setProperty("ServerName", request->newName);
        broadcastMessage(makeServerInfoNotice());
    }
    delete request;
}

void* renameThreadEntry(void* argument) {
    renameServerThread(static_cast<RenameRequest*>(argument));
    // Comes last: once the count reaches zero, shutdown stops waiting, so no work on the request
    // may follow.
    renameEnded();
    return nullptr;
}

} // namespace

// Checks and copies the name, takes a slot and leaves the rest to a thread. Each exit before the
// thread has started must delete the request itself.
void handleRenameServer(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!remoteAdminAllows(connectionId, message)) return;
    auto* request = new RenameRequest{connectionId, {}};
    // At most 127 bytes are copied into the zeroed 128-byte array, so the name is terminated even
    // when the payload has no NUL.
    size_t length = std::min<size_t>(messageSize(message), NEW_NAME_SIZE - 1);
    const char* name = reinterpret_cast<const char*>(messagePayload(message));
    memcpy(request->newName, name, strnlen(name, length));
    // The name is stored as it is: a line break would add entries, "${" expand at the next load.
    if (!isClientConfigText(request->newName)) {
        logError("Error, refused to rename the server for connection %u: the name holds a "
                 "character that cannot be stored",
                 unsigned(connectionId));
        delete request;
        return;
    }
    {
        MutexLock lock(renamesMutex);
        if (runningRenames == MAX_RUNNING_RENAMES) {
            logWarning("Warning, connection %u sent a rename request while %u are running; "
                       "dropped",
                       unsigned(connectionId), MAX_RUNNING_RENAMES);
            delete request;
            return;
        }
        // Counted before the thread starts; otherwise the thread could end and decrement first, or
        // waitForRenameThreads could see zero while one is about to run.
        ++runningRenames;
    }
    int rc = startThread(renameThreadEntry, request, true);
    if (rc == 0) return;
    // No thread exists to give the slot back or to delete the request, so both happen here.
    renameEnded();
    logError("Error %d creating renameServerThread, %s", rc, errorText(rc));
    delete request;
}

void waitForRenameThreads() {
    MutexLock lock(renamesMutex);
    // Tested again after each wake-up, because a condition variable may wake without a
    // notification.
    while (runningRenames != 0)
        lock.wait(renamesEnded);
}

// Takes "name=value". A value of REMOVE in any letter case deletes the property, an empty one sets
// it to empty text, and any other value is only logged, with nothing stored.
void handleCustomEvent(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!remoteAdminAllows(connectionId, message)) return;
    const char* payload = reinterpret_cast<const char*>(messagePayload(message));
    std::string text(payload, strnlen(payload, messageSize(message)));
    // Splits at the first '=', so "A=B=C" gives the name "A" and the value "B=C". Text without '='
    // is dropped silently.
    size_t equals = text.find('=');
    if (equals == std::string::npos) return;
    std::string name = text.substr(0, equals);
    std::string value = text.substr(equals + 1);
    if (!isClientConfigText(name) || !isClientConfigText(value)) {
        logError("Error, refused a custom event from connection %u: it holds a character that "
                 "cannot be stored",
                 unsigned(connectionId));
        return;
    }
    if (strcasecmp(value.c_str(), "REMOVE") == 0) {
        removeProperty(name);
        logInfo("Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
    } else if (value.empty()) {
        setProperty(name, "");
        logInfo("Set custom event \"%s=%s\"", name.c_str(), value.c_str());
    } else {
        logWarning("Not setting custom event \"%s=%s\". Please edit config.ini directly instead",
                   name.c_str(), value.c_str());
    }
}

// The target is looked up under the client-list lock, the copy made without it: a forward
// body can be a frame's worth of bytes.
void handleForwardToClient(uint16_t connectionId, const uint8_t* message, uint8_t) {
    if (!payloadHolds(connectionId, message, UUID_SIZE)) return;
    const uint8_t* uuid = messagePayload(message);
    uint32_t size = messageSize(message);
    // The first 16 payload bytes name the target; they stay in the message that is forwarded.
    auto byUuid = [&](const Client* listed) {
        return memcmp(listed->connectionUuid, uuid, UUID_SIZE) == 0;
    };
    uint16_t targetId;
    {
        MutexLock lock(clientList->mutex);
        Client* target = listFindLocked(clientList, byUuid);
        if (!target || !target->sendQueue) return;
        // Only the id leaves the locked block: the Client may be gone as soon as the mutex is
        // released.
        targetId = target->connectionId;
    }
    if (!waitForForwardRoom(targetId, connectionId)) return;
    uint8_t* copy = newMessage(messageType(message), size);
    if (!copy) return;
    // Copies header and payload together, so the target receives the sender's header unchanged.
    // The size_t cast keeps the sum from wrapping at 32 bits.
    memcpy(copy, message, MESSAGE_HEADER_SIZE + size_t(size));
    {
        MutexLock lock(clientList->mutex);
        // Looked up again, as the target may have left during the wait or the copy. A queued copy
        // is no longer ours; if there is no target, it is freed below, outside the lock.
        Client* target = listFindLocked(clientList, byUuid);
        if (target && target->sendQueue) {
            queueMessageLocked(target, copy);
            return;
        }
    }
    freeMessage(copy);
}
