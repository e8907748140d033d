// Work for a device: a request handler builds one DeviceOperation, queues it to the device with
// its address, and the device manager executes it on the device's worker thread and calls the
// operation's completion exactly once, on one of its own threads, with no lock of its own held.
#pragma once

#include <cstdint>

enum DeviceOperationKind : uint32_t {
    OP_CLEAR_HALT = 0,
    OP_ABORT_ENDPOINT = 1,
    OP_RESET_ENDPOINT = 2,
    OP_RESET_DEVICE = 3,
    OP_SET_CONFIGURATION = 4,
    OP_BULK_TRANSFER = 5,
    OP_ALLOC_STREAMS = 6,
    OP_FREE_STREAMS = 7,
    OP_RECOVER_ENDPOINT = 8,
    OP_ISO_TRANSFER = 9,
    OP_CONTROL_TRANSFER = 10,
};

// Control steps (OP_CLEAR_HALT to OP_SET_CONFIGURATION, OP_RECOVER_ENDPOINT): 0 success, 1 a device
// hook took the step's place, -1 failure, -19 device gone, or a negative errno where the step says
// so.
using ResultCallback = void (*)(int32_t result, void* context);
// Streams (OP_ALLOC_STREAMS, OP_FREE_STREAMS): the ioctl's return value (-1 on failure, errno not
// passed on), or -19.
using StreamsCallback = void (*)(void* context, int32_t result, uint16_t connectionId);
// Transfers (OP_BULK_TRANSFER, OP_ISO_TRANSFER, OP_CONTROL_TRANSFER): status 0 or a negative error;
// actual length the bytes moved; error count the packets in error (isochronous, control); reserved
// is always 0.
using TransferCallback = void (*)(void* context, int32_t status, uint32_t actualLength,
                                  int16_t errorCount, uint32_t reserved, uint16_t connectionId);

// Bit 1 of transferFlags and controlFlags: an IN transfer that ends short is an error.
constexpr uint32_t TRANSFER_SHORT_NOT_OK = 0x02;

// Each kind reads only its own fields. Pointers into request and reply buffers stay owned by
// the caller's context; streamEndpoints (malloc'd) is freed by the device manager.
struct DeviceOperation {
    uint32_t address;
    // OP_CLEAR_HALT, OP_RESET_ENDPOINT and the transfers use the low 8 bits (bit 7 set: IN);
    // OP_ABORT_ENDPOINT and OP_RECOVER_ENDPOINT match the whole word against the endpoint of
    // each URB in flight.
    uint32_t endpoint;
    ResultCallback resultCallback; // control steps
    void* context;                 // handed back unchanged to the completion
    uint8_t configuration;         // OP_SET_CONFIGURATION; 0 resets only
    uint8_t interfaceCount;        // OP_SET_CONFIGURATION: alternate settings that follow
    const uint8_t* alternateSettings;
    uint32_t kind; // DeviceOperationKind
    uint32_t streamCount;
    uint32_t streamEndpointCount;
    uint8_t* streamEndpoints;
    StreamsCallback streamsCallback;
    uint32_t transferFlags; // OP_BULK_TRANSFER
    uint8_t urbType;        // OP_BULK_TRANSFER: 1 interrupt, 3 bulk
    uint32_t length;        // OP_BULK_TRANSFER
    const uint8_t* outData; // OP_BULK_TRANSFER, OUT
    uint8_t* inData;        // OP_BULK_TRANSFER, IN: inside the reply
    uint32_t streamId;      // OP_BULK_TRANSFER: non-zero for a bulk stream transfer
    uint16_t connectionId;  // transfers and streams
    TransferCallback bulkCallback;
    uint16_t isoPacketCount;
    uint32_t isoLength;                   // sum of the packet lengths
    const uint8_t* isoOutData;            // OUT: packets back to back
    uint8_t* isoInData;                   // IN: packets back to back at their full lengths
    uint8_t* isoResultDescriptors;        // 12 bytes a packet, written back
    const uint8_t* isoRequestDescriptors; // 12 bytes a packet: length, actual length, status
    TransferCallback isoCallback;
    uint32_t controlFlags;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    const uint8_t* controlOutData;
    uint8_t* controlInData;
    TransferCallback controlCallback;
};

// A zero-filled operation, or nullptr when memory is short. Only operations made here may be
// queued: the device manager frees them.
DeviceOperation* newDeviceOperation(uint32_t kind, uint32_t address);

// Appends the operation to the queue of the listed device with op->address (taking the
// device-list lock, then the queue's). A transfer that only submits URBs (transferOnlySubmits),
// for a device with nothing queued or running, is submitted on the calling thread instead (so the
// caller holds no lock; a completion that is known at once, such as a failed allocation, may then
// run on it). When no such device takes work any more, a detached thread completes it with -19
// instead. Either way the operation now belongs to the device manager. Returns 1 when it was queued
// or submitted, 0 when it went to the -19 thread.
int queueDeviceOperation(DeviceOperation* op);
