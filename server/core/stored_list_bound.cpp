/*
 * Judges each measure separately: from 1200 entries, 1199 pass but 1201 do not.
 */
#include "core/stored_list_bound.h"

bool storedListTakes(StoredListSize before, StoredListSize after) {
    bool tooMany = after.entries > STORED_LIST_MAX_ENTRIES && after.entries > before.entries;
    bool tooLong = after.bytes > STORED_LIST_MAX_BYTES && after.bytes > before.bytes;
    return !tooMany && !tooLong;
}
