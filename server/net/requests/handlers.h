// The request handlers of the client protocol (the MessageHandler form of handler_table.h).
#pragma once

#include <cstdint>

void handleHello(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleEcho(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleNullRequest(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleKeepalive(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleStubQuery(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleNoop(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleSkylatchSwitch(uint16_t connectionId, const uint8_t* message, uint8_t type);

// Transfers: each is answered by its completion, or at once when refused.
void handleDeviceControl(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleBulkTransfer(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleIsoTransfer(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleIsoTransferPacked(uint16_t connectionId, const uint8_t* message, uint8_t type);

// Endpoint, device, stream and hub-port requests.
void handleClearHalt(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleResetEndpoint(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleAbortEndpoint(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleEndpointRecovery(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleResetDevice(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleSetConfiguration(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleAllocStreams(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleFreeStreams(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handlePortStatus(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handlePortPower(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleHubControl(uint16_t connectionId, const uint8_t* message, uint8_t type);

// Device lists, taking devices into use and giving them back, passwords, use time, nicknames.
void handleListDevices(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleGetIgnoredDevices(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleUseDevice(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleStopUsingDevice(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleDevicePassword(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleDeviceUseTime(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleChangeNickname(uint16_t connectionId, const uint8_t* message, uint8_t type);

// Ignoring devices and sharing them again.
void handleIgnoreDevice(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleUnignoreDevice(uint16_t connectionId, const uint8_t* message, uint8_t type);

// Requests on the server itself: none is answered to the sender.
void handleRenameServer(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleCustomEvent(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleForwardToClient(uint16_t connectionId, const uint8_t* message, uint8_t type);

// The list of reverse clients: add and remove (RemoteAdmin only), list.
void handleAddReverseClient(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleRemoveReverseClient(uint16_t connectionId, const uint8_t* message, uint8_t type);
void handleListReverseClients(uint16_t connectionId, const uint8_t* message, uint8_t type);
