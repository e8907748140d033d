// The one counter that numbers client connections and device bindings, so the two kinds of
// id never coincide while it has not wrapped. 0 is never handed out.
#pragma once

#include <cstdint>

// Under the counter's own mutex (taken alone): add 1, wrapping from 65535 to 0, and once more
// when the result is 0. Once the counter has wrapped, a value that the installed check calls
// in use (a listed client or binding) is passed over. 0 when every id is in use.
uint16_t nextConnectionId();

// Installs the in-use check; null removes it. The check is called without the counter's mutex,
// so it may take the client and binding lists' locks (one at a time); callers of
// nextConnectionId hold none of those.
void installConnectionIdInUse(bool (*inUse)(uint16_t id));

// Test seam: the value the next call adds 1 to.
void setConnectionIdCounterForTesting(uint16_t value);
