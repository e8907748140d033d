// Client id texts renamed by the ClientIdMap setting: "name,mappedName,name,mappedName,...",
// parsed once at start-up (read raw, without ${NAME} expansion).
#pragma once

#include "core/locked_list.h"

#include <cstddef>

struct ClientIdMapEntry {
    char name[64];
    char mappedName[64];
};

// Entries in configuration order; null until createClientIdMap.
extern LockedList<ClientIdMapEntry>* clientIdMap;

// Creates the list and fills it from ClientIdMap. A pair that lacks its second name logs
// "Invalid format for ClientIdMap" and ends the parsing; the pairs before it stay.
void createClientIdMap();

// Frees every entry and the list.
void destroyClientIdMap();

// Copies into `mapped` the mapped name of the first entry whose name equals `name` without
// regard to ASCII case. Takes the list's lock alone. 1 when an entry matched, else 0.
int lookupClientIdMap(const char* name, char* mapped, size_t size);
