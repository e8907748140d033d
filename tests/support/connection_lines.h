// The daemon's "connected as connection N (Standard TCP)" lines in a captured log, for
// fixtures that connect real clients and need the id the server gave them.
#pragma once

#include "captured_log.h"

#include <cstddef>
#include <cstdint>

// How many such lines were logged so far.
size_t connectionLines(CapturedLog& log);
// Waits (up to `seconds`) until more than `before` lines were logged; returns the id of the
// last one, 0 when none was logged.
uint16_t waitForConnectionLine(CapturedLog& log, size_t before, double seconds);
