/*
 * Builds the server's description of itself from the configuration and the serial number. The
 * notice builder lays out name, serial and relay identity at fixed offsets, using the same helpers
 * that other replies can call for single fields.
 */
#include "net/requests/server_info.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "net/requests/base58.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// The text that replaces $HOSTNAME$ in the server name: Hostname, or the machine's name.
std::string hostTextForName() {
    // The marker is also the default, so an unset Hostname and one left at "$HOSTNAME$" both lead
    // to gethostname.
    std::string host = getProperty("Hostname", "$HOSTNAME$").value_or("");
    if (host != "$HOSTNAME$") return host.substr(0, 254);
    char machine[256];
    if (gethostname(machine, sizeof machine) != 0) {
        int err = errno;
        logError("Error %d calling gethostname, %s", err, errorText(err));
        return "";
    }
    // gethostname need not terminate a name it had to cut, so the end is set here, at the same 254
    // characters as above.
    machine[254] = '\0';
    return machine;
}

// The memset also wipes whatever a failed decode may have written before it gave up.
void decodeOrZero(const char* key, uint8_t* bytes, size_t count) {
    std::optional<std::string> text = getProperty(key, nullptr);
    if (!text || !base58Decode(text->c_str(), bytes, count)) memset(bytes, 0, count);
}

} // namespace

void serverNameText(char (&field)[128]) {
    // Clearing all 128 bytes first matters because the notice copies the whole field, not just the
    // text.
    memset(field, 0, sizeof field);
    std::optional<std::string> name = getProperty("ServerName", platformInfo.hubName);
    if (!name) return;
    if (name->find("$HOSTNAME$") != std::string::npos) {
        *name = replaceAll(*name, "$HOSTNAME$", hostTextForName());
    } else if (name->find("$SERIAL$") != std::string::npos) {
        // While the serial is still empty, the marker stays in the name.
        MutexLock lock(serverSerialMutex);
        if (serverSerial[0]) *name = replaceAll(*name, "$SERIAL$", serverSerial);
    }
    copyText(field, name->c_str());
}

bool skylatchEnabled() {
    return getProperty("Skylatch", "0").value_or("") == "1";
}

void relayIdentity(uint8_t* relayId, uint8_t* pin) {
    decodeOrZero("SkylatchId", relayId, 16);
    decodeOrZero("SkylatchPin", pin, 4);
}

// Layout: name at 0 to 127, serial from 128 (37 bytes), flags at 169 and 170, relay id at 171 to
// 186, pin at 187 to 190.
uint8_t* makeServerInfoNotice() {
    uint8_t* notice = newMessage(MSG_SERVER_INFO, 192);
    if (!notice) return nullptr;
    uint8_t* payload = messagePayload(notice);
    char name[128];
    serverNameText(name);
    memcpy(payload, name, sizeof name);
    {
        MutexLock lock(serverSerialMutex);
        copyText(reinterpret_cast<char*>(payload + 128), 37, serverSerial);
    }
    payload[169] = 1;
    payload[170] = skylatchEnabled() ? 1 : 0;
    relayIdentity(payload + 171, payload + 187);
    return notice;
}
