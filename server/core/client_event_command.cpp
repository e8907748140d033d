/*
 * Looks up a client's id and address by connection id, fills them into a command template, runs
 * the command and reduces its outcome to 1 or 0. The lookup goes through a callback that must be
 * installed first; until then the defaults are used. The address printer also serves other
 * callers.
 */
#include "core/client_event_command.h"

#include "core/event_command.h"
#include "core/log.h"
#include "core/text.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/wait.h>

namespace {

std::atomic<ClientFieldsCopier> clientFieldsCopier{nullptr};

bool copyClientFields(uint16_t connectionId, char* clientIdText, sockaddr_storage* peerAddress) {
    // Loaded once, so the null test and the call see the same pointer even if it is replaced
    // meanwhile.
    ClientFieldsCopier copier = clientFieldsCopier.load();
    return copier && copier(connectionId, clientIdText, peerAddress);
}

} // namespace

void installClientFieldsCopier(ClientFieldsCopier copier) {
    clientFieldsCopier.store(copier);
}

char* addressToText(const sockaddr* address, char* destination, size_t size) {
    const void* bytes;
    int family = AF_INET;
    if (address->sa_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else {
        const in6_addr* ip6 = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(ip6)) {
            // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes.
            bytes = ip6->s6_addr + 12;
        } else {
            bytes = ip6;
            family = AF_INET6;
        }
    }
    return inet_ntop(family, bytes, destination, static_cast<socklen_t>(size)) ? destination
                                                                               : nullptr;
}

int runClientEventCommand(const char* eventName, const char* commandTemplate,
                          uint16_t connectionId) {
    char clientIdText[64] = "";
    if (!copyClientFields(connectionId, clientIdText, nullptr)) clientIdText[0] = '\0';
    // Ends the text even if the copier filled all 64 bytes.
    clientIdText[sizeof clientIdText - 1] = '\0';
    sockaddr_storage peerAddress;
    memset(&peerAddress, 0, sizeof peerAddress);
    // A zeroed address has no IPv4 family, so it is printed as IPv6, "::".
    if (!copyClientFields(connectionId, nullptr, &peerAddress))
        memset(&peerAddress, 0, sizeof peerAddress);
    char addressText[64];
    // 64 bytes hold the longest IPv6 text, so this is not null.
    const char* clientIp = addressToText(reinterpret_cast<const sockaddr*>(&peerAddress),
                                         addressText, sizeof addressText);
    const CommandPlaceholder placeholders[] = {{"$CLIENT_ID$", clientIdText},
                                               {"$CLIENT_IP$", clientIp}};
    std::string command = expandCommandTemplate(commandTemplate, placeholders);

    int status = 0;
    if (int err = runShellCommand(command.c_str(), &status)) {
        logError("Error %d starting %s, %s", err, eventName, errorText(err));
        return 0;
    }
    if (WIFSIGNALED(status)) {
        logError("Error %d unhandled signal %d:%d running %s, %s", 0, 0, WTERMSIG(status),
                 eventName, errorText(0));
        return 0;
    }
    if (!WIFEXITED(status)) {
        logError("Error %d running %s script, %s", 0, eventName, errorText(0));
        return 0;
    }
    int exitStatus = WEXITSTATUS(status);
    // Status 1 alone counts as yes. Status 0 is a silent no, and others, such as a shell's 127 for
    // an unknown command, are logged and give 0.
    if (exitStatus == 1) return 1;
    if (exitStatus != 0) logError("Unknown return value %d from %s", exitStatus, eventName);
    return 0;
}
