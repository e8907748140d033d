// The transfer engine over the simulated usbfs: the process-wide transfer threads run, and one
// keyboard (1-1.4, address 114, node /dev/bus/usb/001/005) is managed with its own threads.
// Completions of operations whose callbacks are the recorders below are collected, so that a
// test can tell what completed, how often and on which thread.
#pragma once

#include "device_manager_fixture.h"
#include "usb/engine/device_operation.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct Completion {
    uint32_t id; // the operation's context
    int32_t status;
    uint32_t actualLength;
    int16_t errorCount;
    uint32_t reserved;
    uint16_t connectionId;
    std::thread::id thread;
};

// Callbacks recording into the active TransferWorld; context is an id (see contextOf).
void recordTransfer(void* context, int32_t status, uint32_t actualLength, int16_t errorCount,
                    uint32_t reserved, uint16_t connectionId);
void recordResult(int32_t result, void* context);
void recordStreams(void* context, int32_t result, uint16_t connectionId);
void* contextOf(uint32_t id);

// Operations for the world's device whose completions are recorded under `id`. Buffers stay
// the caller's and must outlive the completion.
DeviceOperation* bulkOperation(uint32_t id, uint8_t endpoint, uint32_t length, uint8_t* data,
                               uint32_t flags = 0);
// `descriptors` from isoDescriptors; `data` holds the sum of the lengths.
DeviceOperation* isoOperation(uint32_t id, uint8_t endpoint,
                              const std::vector<uint8_t>& descriptors, uint8_t* data,
                              uint8_t* resultDescriptors);
DeviceOperation* controlOperation(uint32_t id, uint8_t bmRequestType, uint8_t bRequest,
                                  uint16_t wValue, uint16_t wIndex, uint16_t wLength, uint8_t* data,
                                  uint32_t flags = 0);
// A control step (kinds 0-4, 8) completing through recordResult.
DeviceOperation* stepOperation(uint32_t kind, uint32_t id, uint32_t endpoint = 0);
// Packet descriptors as a request carries them: length, actual length 0, status 0.
std::vector<uint8_t> isoDescriptors(const std::vector<uint32_t>& lengths);

class TransferWorld {
  public:
    // `controlTimeout`: the control watchdog's seconds while the world lives.
    explicit TransferWorld(int controlTimeout = 3);
    ~TransferWorld();
    TransferWorld(const TransferWorld&) = delete;
    TransferWorld& operator=(const TransferWorld&) = delete;

    static constexpr uint32_t address = 114;
    static constexpr const char* node = "/dev/bus/usb/001/005";

    // Waits (up to 20 s) until `count` completions arrived; false on timeout.
    bool waitForCompletions(size_t count);
    std::vector<Completion> completions();
    // Completions so far with `id`.
    std::vector<Completion> completionsOf(uint32_t id);

    // The URB sizes are process-wide: tests that change them get them back.
    void setUrbSizes(uint32_t bytes, uint32_t isoBytes);
    void setZeroCopyUsable(uint8_t usable);

    // Outlives the threads: it puts back the settings they read. The destructor stops its
    // device manager before the threads, as at shutdown.
    DeviceManagerFixture world;

  private:
    struct TransferThreads {
        TransferThreads(int controlTimeout);
        ~TransferThreads();
        int savedControlTimeout;
    };
    TransferThreads threads;
    uint32_t savedUrbBytes;
    uint32_t savedIsoUrbBytes;
};
