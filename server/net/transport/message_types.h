// The message types of the client protocol (C: from a client, S: from the server).
#pragma once

#include <cstdint>

enum MessageType : uint8_t {
    MSG_HELLO = 0,                      // C
    MSG_HELLO_REPLY = 1,                // S
    MSG_ECHO = 2,                       // C
    MSG_DEVICE_UNBOUND = 7,             // S
    MSG_LIST_DEVICES = 9,               // C
    MSG_NULL_REQUEST = 10,              // C
    MSG_NULL_REPLY = 11,                // S
    MSG_PING = 12,                      // S
    MSG_DEVICE_CONTROL = 13,            // C
    MSG_DEVICE_CONTROL_REPLY = 14,      // S
    MSG_KEEPALIVE = 15,                 // C
    MSG_DEVICE_INFO = 16,               // S
    MSG_ECHO_REPLY = 17,                // S
    MSG_BULK_TRANSFER = 18,             // C
    MSG_BULK_TRANSFER_REPLY = 19,       // S
    MSG_PORT_STATUS = 20,               // C
    MSG_PORT_STATUS_REPLY = 21,         // S
    MSG_RESET_DEVICE = 22,              // C
    MSG_RESET_DEVICE_REPLY = 23,        // S
    MSG_TEXT_NOTICE = 24,               // S
    MSG_USE_DEVICE = 25,                // C
    MSG_CLEAR_HALT = 26,                // C
    MSG_CLEAR_HALT_REPLY = 27,          // S
    MSG_RESET_ENDPOINT = 28,            // C
    MSG_RESET_ENDPOINT_REPLY = 29,      // S
    MSG_ABORT_ENDPOINT = 30,            // C
    MSG_ABORT_ENDPOINT_REPLY = 31,      // S
    MSG_ENDPOINT_RECOVERY_REPLY = 32,   // S
    MSG_STUB_QUERY = 33,                // C
    MSG_STUB_QUERY_REPLY = 34,          // S
    MSG_STOP_USING_DEVICE = 35,         // C
    MSG_ISO_TRANSFER = 36,              // C
    MSG_ISO_TRANSFER_REPLY = 37,        // S
    MSG_USE_DEVICE_REPLY = 39,          // S
    MSG_RENAME_SERVER = 40,             // C
    MSG_SERVER_INFO = 41,               // S
    MSG_CHANGE_NICKNAME = 42,           // C
    MSG_FORWARD = 45,                   // C, then S
    MSG_CUSTOM_EVENT = 47,              // C
    MSG_PORT_POWER = 48,                // C
    MSG_PORT_POWER_REPLY = 49,          // S
    MSG_ENDPOINT_RECOVERY = 50,         // C
    MSG_SET_CONFIGURATION = 51,         // C
    MSG_HUB_CONTROL = 59,               // C
    MSG_HUB_CONTROL_REPLY = 60,         // S
    MSG_IGNORE_DEVICE = 61,             // C
    MSG_ADD_REVERSE_CLIENT = 62,        // C
    MSG_REMOVE_REVERSE_CLIENT = 63,     // C
    MSG_LIST_REVERSE_CLIENTS = 64,      // C
    MSG_REVERSE_CLIENTS = 65,           // S
    MSG_DEVICE_PASSWORD = 66,           // C
    MSG_DEVICE_PASSWORD_REPLY = 67,     // S
    MSG_NOOP = 68,                      // C
    MSG_ALLOC_STREAMS = 70,             // C
    MSG_ALLOC_STREAMS_REPLY = 71,       // S
    MSG_FREE_STREAMS = 72,              // C
    MSG_FREE_STREAMS_REPLY = 73,        // S
    MSG_BULK_STREAM_TRANSFER = 74,      // C
    MSG_SKYLATCH_SWITCH = 75,           // C
    MSG_ISO_TRANSFER_PACKED_REPLY = 76, // S
    MSG_ISO_TRANSFER_PACKED = 77,       // C
    MSG_GET_IGNORED_DEVICES = 78,       // C
    MSG_IGNORED_DEVICES = 79,           // S
    MSG_UNIGNORE_DEVICE = 80,           // C
    MSG_DEVICE_USE_TIME = 81,           // C
    MSG_DEVICE_USE_TIME_REPLY = 82,     // S
};
