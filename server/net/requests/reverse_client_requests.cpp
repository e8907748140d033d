/*
 * Adds, removes and lists reverse clients, which are kept as one comma-separated property. Adding
 * and removing share one path that differs only in the event key and the list edit: check the
 * admin right, turn the payload into a host:port entry, ask the event command if one is
 * configured, then let the config store apply the edit. Listing replies with the stored text as it
 * is.
 */
#include "net/requests/reverse_client_requests.h"

#include "core/client_event_command.h"
#include "core/config_store.h"
#include "core/log.h"
#include "net/requests/handlers.h"
#include "net/requests/request_checks.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/reverse_entries.h"

#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr size_t MAX_ENTRY_LENGTH = 254;

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty value gives one empty entry. The
// views point into the caller's text, so they must not be used once it changes.
std::vector<std::string_view> entriesOf(std::string_view value) {
    std::vector<std::string_view> entries;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        // After the last comma `comma` is npos and the count is huge; substr cuts it to the end of
        // the text.
        entries.push_back(value.substr(start, comma - start));
        if (comma == std::string_view::npos) return entries;
        start = comma + 1;
    }
}

// The entry a request names: its host (cut at the last ':') and the configured port. None,
// with a warning, when the host could change the list's syntax or the configuration file.
std::optional<std::string> requestedEntry(uint16_t connectionId, const uint8_t* message) {
    const char* payload = reinterpret_cast<const char*>(messagePayload(message));
    // The text may lack a NUL, so the search for one stops at the end of the payload.
    std::string_view text(payload, strnlen(payload, messageSize(message)));
    std::string host(splitReverseEntry(text).host);
    ReverseListKeys keys = activeReverseListKeys();
    uint16_t port = uint16_t(getIntProperty(keys.portKey, keys.defaultPort));
    std::string entry = host + ":" + std::to_string(port);
    if (!isClientConfigText(host) || host.find_first_of(", ") != std::string::npos) {
        logWarning("Warning, connection %u sent a reverse client host holding a character it "
                   "may not hold; dropped",
                   unsigned(connectionId));
        return std::nullopt;
    }
    // The limit covers the whole entry: with a four-digit port, the colon and port take 5
    // characters and leave 249 for the host.
    if (entry.size() > MAX_ENTRY_LENGTH) {
        logWarning("Warning, connection %u sent a reverse client host too long for an entry of "
                   "%zu characters; dropped",
                   unsigned(connectionId), MAX_ENTRY_LENGTH);
        return std::nullopt;
    }
    return entry;
}

void editReverseClients(uint16_t connectionId, const uint8_t* message, const char* eventKey,
                        bool (*edit)(std::string&, void*)) {
    if (!remoteAdminAllows(connectionId, message)) return;
    std::optional<std::string> entry = requestedEntry(connectionId, message);
    if (!entry) return;
    // Without a configured command the edit goes ahead; with one, only the result 1 lets it
    // through.
    if (std::optional<std::string> command = getProperty(eventKey, nullptr))
        if (runClientEventCommand(eventKey, command->c_str(), connectionId) != 1) return;
    updateProperty(activeReverseListKeys().listKey, edit, &*entry);
}

} // namespace

bool commaListAdd(std::string& value, void* entry) {
    const std::string& wanted = *static_cast<const std::string*>(entry);
    for (std::string_view present : entriesOf(value))
        if (present == wanted) return true;
    value = value.empty() ? wanted : value + "," + wanted;
    return true;
}

bool commaListRemove(std::string& value, void* entry) {
    const std::string& unwanted = *static_cast<const std::string*>(entry);
    std::string kept;
    bool first = true;
    for (std::string_view present : entriesOf(value)) {
        if (present == unwanted) continue;
        // A flag, not a test for an empty `kept`: removing "b" from ",a,b" has to give ",a", and
        // the empty first entry would otherwise lose its comma.
        if (!first) kept += ',';
        kept += present;
        first = false;
    }
    value = kept;
    return true;
}

void handleAddReverseClient(uint16_t connectionId, const uint8_t* message, uint8_t) {
    editReverseClients(connectionId, message, "OnAddReverseClient", commaListAdd);
}

void handleRemoveReverseClient(uint16_t connectionId, const uint8_t* message, uint8_t) {
    editReverseClients(connectionId, message, "OnRemoveReverseClient", commaListRemove);
}

void handleListReverseClients(uint16_t connectionId, const uint8_t*, uint8_t) {
    std::string value = getRawProperty(activeReverseListKeys().listKey, "").value_or("");
    // The extra byte is the NUL, so an empty list still gives a payload of one byte.
    uint8_t* reply = newMessage(MSG_REVERSE_CLIENTS, uint32_t(value.size() + 1));
    if (!reply) return;
    memcpy(messagePayload(reply), value.c_str(), value.size() + 1);
    queueMessage(connectionId, reply);
}
