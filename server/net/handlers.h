// The request handlers of the client protocol (the MessageHandler form of handler_table.h).
#pragma once

#include <cstdint>

// The handlers share one signature so that fillHandlerTable can store them in one table;
// dispatchMessage passes along the type it has already read, which lets one function serve several
// types.
void handleHello(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleEcho(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleNullRequest(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleKeepalive(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleStubQuery(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleNoop(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleSkylatchSwitch(uint16_t connectionId, const uint8_t* message, uint8_t type);
