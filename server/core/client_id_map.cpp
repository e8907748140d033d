/*
 * Parses the setting's comma-separated names into a locked list of pairs and answers lookups by a
 * linear search. Before creation and after destruction the list pointer is null and lookups find
 * nothing. The mutex lives in the list itself, so lookups must have ended before the list is
 * destroyed.
 */
#include "core/client_id_map.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"

#include <optional>
#include <string>
#include <strings.h>

LockedList<ClientIdMapEntry>* clientIdMap = nullptr;

namespace {

void freeEntry(ClientIdMapEntry* entry) {
    delete entry;
}

// The next run of characters between commas, skipping empty fields; false at the end.
bool nextToken(const std::string& text, size_t& at, std::string& token) {
    // Empty fields do not hold a place: "a,,b" pairs a with b.
    while (at < text.size() && text[at] == ',')
        ++at;
    if (at >= text.size()) return false;
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    token.assign(text, at, end - at);
    // Stays on the comma, which the next call skips.
    at = end;
    return true;
}

} // namespace

void createClientIdMap() {
    clientIdMap = listCreate<ClientIdMapEntry>();
    std::optional<std::string> value = getRawProperty("ClientIdMap", nullptr);
    if (!value) return;
    size_t at = 0;
    std::string name, mappedName;
    while (nextToken(*value, at, name)) {
        if (!nextToken(*value, at, mappedName)) {
            logError("Invalid format for %s", "ClientIdMap");
            return;
        }
        auto* entry = new ClientIdMapEntry{};
        copyText(entry->name, name.c_str());
        copyText(entry->mappedName, mappedName.c_str());
        listAppend(clientIdMap, entry);
    }
}

void destroyClientIdMap() {
    if (!clientIdMap) return;
    listClear(clientIdMap, freeEntry);
    listDestroy(clientIdMap);
    clientIdMap = nullptr;
}

int lookupClientIdMap(const char* name, char* mapped, size_t size) {
    if (!clientIdMap) return 0;
    // Held until the mapped name is copied, so the entry cannot be freed in between.
    MutexLock lock(clientIdMap->mutex);
    auto* entry = listFindLocked(
        clientIdMap, [&](const auto* listed) { return strcasecmp(listed->name, name) == 0; });
    if (!entry) return 0;
    copyText(mapped, size, entry->mappedName);
    return 1;
}
