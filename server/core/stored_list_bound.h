// The bound on configuration lists that any client grows, one entry per request (IgnoredDevices,
// DeviceNicknames): every start reads them, admission or every device information message walks
// them, and the configuration file holds them. Real lists hold a handful of entries.
#pragma once

#include <cstddef>

constexpr size_t STORED_LIST_MAX_ENTRIES = 1000;
constexpr size_t STORED_LIST_MAX_BYTES = 65536;

struct StoredListSize {
    size_t entries;
    size_t bytes; // of the stored value
};

// Whether a change from `before` to `after` may be stored: it is refused only when it takes the
// list past a bound and grows it on that measure, so a list made longer by hand can still
// shrink.
bool storedListTakes(StoredListSize before, StoredListSize after);
