// The one counter that numbers client connections and device bindings, so the two kinds of
// id never coincide while it has not wrapped. 0 is never handed out.
#pragma once

#include <cstdint>

// Under the counter's own mutex (taken alone): add 1, wrapping from 65535 to 0, and once more
// when the result is 0.
uint16_t nextConnectionId();

// Test seam: the value the next call adds 1 to.
void setConnectionIdCounterForTesting(uint16_t value);
