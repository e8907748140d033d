// Every received message goes to the handler its type selects. The table is filled once by
// start-up before any service exists and never changes, so it needs no lock.
#pragma once

#include <cstdint>

// Runs on the sender's receive thread. `message` (header and payload, checked against its
// frame) belongs to that thread and is overwritten by the next message: a handler that keeps
// any of it, or hands it to another thread, copies it.
using MessageHandler = void (*)(uint16_t connectionId, const uint8_t* message, uint8_t type);

extern MessageHandler handlerTable[256];

// Fills every slot of the catalogue that has a handler; the rest stay empty.
void fillHandlerTable();

// Calls the handler of the message's type, or logs the unknown-type warning.
void dispatchMessage(uint16_t connectionId, const uint8_t* message);
