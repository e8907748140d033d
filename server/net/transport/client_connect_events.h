// The onClientConnect and onClientDisconnect commands, each run on a detached thread of its
// own with copies of what it needs.
#pragma once

#include <cstdint>
#include <string>

void startClientConnectEvent(const std::string& command, const char* addressText,
                             uint16_t connectionId);
void startClientDisconnectEvent(const std::string& command, uint16_t connectionId,
                                const char* reason, const char* clientIdText,
                                const char* addressText);
