/*
 * Routes each received message to its handler through a table indexed by the message's type byte.
 * fillHandlerTable has to run before the first dispatchMessage, because until then every slot is
 * null and every message would be reported as unknown. Adding a message type means adding its
 * handler here.
 */
#include "net/requests/handler_table.h"

#include "core/log.h"
#include "net/requests/handlers.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"

// One slot for each value a uint8_t type can take, so indexing needs no range check. Static
// initialisation makes every slot null, which dispatchMessage reads as "no handler".
MessageHandler handlerTable[256] = {};

void fillHandlerTable() {
    handlerTable[MSG_HELLO] = handleHello;
    handlerTable[MSG_ECHO] = handleEcho;
    handlerTable[MSG_NULL_REQUEST] = handleNullRequest;
    handlerTable[MSG_KEEPALIVE] = handleKeepalive;
    handlerTable[MSG_STUB_QUERY] = handleStubQuery;
    handlerTable[MSG_NOOP] = handleNoop;
    handlerTable[MSG_SKYLATCH_SWITCH] = handleSkylatchSwitch;
    handlerTable[MSG_DEVICE_CONTROL] = handleDeviceControl;
    handlerTable[MSG_BULK_TRANSFER] = handleBulkTransfer;
    // Stream and plain bulk transfers share one handler; the type passed along with the message
    // lets it tell them apart. The two isochronous forms have separate handlers instead.
    handlerTable[MSG_BULK_STREAM_TRANSFER] = handleBulkTransfer;
    handlerTable[MSG_ISO_TRANSFER] = handleIsoTransfer;
    handlerTable[MSG_ISO_TRANSFER_PACKED] = handleIsoTransferPacked;
    handlerTable[MSG_CLEAR_HALT] = handleClearHalt;
    handlerTable[MSG_RESET_ENDPOINT] = handleResetEndpoint;
    handlerTable[MSG_ABORT_ENDPOINT] = handleAbortEndpoint;
    handlerTable[MSG_ENDPOINT_RECOVERY] = handleEndpointRecovery;
    handlerTable[MSG_RESET_DEVICE] = handleResetDevice;
    handlerTable[MSG_SET_CONFIGURATION] = handleSetConfiguration;
    handlerTable[MSG_ALLOC_STREAMS] = handleAllocStreams;
    handlerTable[MSG_FREE_STREAMS] = handleFreeStreams;
    handlerTable[MSG_PORT_STATUS] = handlePortStatus;
    handlerTable[MSG_PORT_POWER] = handlePortPower;
    handlerTable[MSG_HUB_CONTROL] = handleHubControl;
    handlerTable[MSG_LIST_DEVICES] = handleListDevices;
    handlerTable[MSG_USE_DEVICE] = handleUseDevice;
    handlerTable[MSG_STOP_USING_DEVICE] = handleStopUsingDevice;
    handlerTable[MSG_CHANGE_NICKNAME] = handleChangeNickname;
    handlerTable[MSG_DEVICE_PASSWORD] = handleDevicePassword;
    handlerTable[MSG_GET_IGNORED_DEVICES] = handleGetIgnoredDevices;
    handlerTable[MSG_DEVICE_USE_TIME] = handleDeviceUseTime;
    handlerTable[MSG_IGNORE_DEVICE] = handleIgnoreDevice;
    handlerTable[MSG_UNIGNORE_DEVICE] = handleUnignoreDevice;
    handlerTable[MSG_RENAME_SERVER] = handleRenameServer;
    handlerTable[MSG_CUSTOM_EVENT] = handleCustomEvent;
    handlerTable[MSG_FORWARD] = handleForwardToClient;
    handlerTable[MSG_ADD_REVERSE_CLIENT] = handleAddReverseClient;
    handlerTable[MSG_REMOVE_REVERSE_CLIENT] = handleRemoveReverseClient;
    handlerTable[MSG_LIST_REVERSE_CLIENTS] = handleListReverseClients;
}

void dispatchMessage(uint16_t connectionId, const uint8_t* message) {
    uint8_t type = messageType(message);
    MessageHandler handler = handlerTable[type];
    // An unknown type is logged and dropped: the sender gets no reply, and nothing here closes the
    // connection.
    if (!handler) {
        logWarning("Warning, this server has received an unknown message of type %d", type);
        return;
    }
    // The handler runs to its end on the calling thread, so a slow one delays that client's next
    // message.
    handler(connectionId, message, type);
}
