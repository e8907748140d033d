// Where start-up has got to; written only by main.
#pragma once

#include <cstdint>

enum ServerStateValue : uint32_t {
    SERVER_STARTING = 0,
    SERVER_INITIALISED = 1,
    SERVER_RUNNING = 4,
    SERVER_STOPPED = 5,
    SERVER_FAILED = 6,
};

extern uint32_t serverState;
