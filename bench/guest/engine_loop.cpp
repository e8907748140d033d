/*
 * Runs a row's requests straight through the device manager and transfer threads inside this
 * process, with no daemon connection in between. The device has to be admitted and the threads
 * started before the first request is queued. transferDone only puts each result in a shared
 * queue; runEngineLoop takes it out, checks the data and reuses the same slot and buffer for the
 * next request. Shutdown waits until no request is in flight.
 */
#include "engine_loop.h"

#include "core/platform.h"
#include "usb/devices/device_manager.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/admission.h"
#include "usb/engine/device_operation.h"
#include "usb/engine/transfer_threads.h"
#include "usb/engine/urb_sizes.h"

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace {

struct Done {
    uint32_t slot;
    int32_t status;
    uint32_t actualLength;
};

struct Completions {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Done> done;
};

// Global because a request's context carries just its slot number, which leaves transferDone no
// other way to reach the queue.
Completions completions;

// The context is the slot number cast to a pointer and must not be dereferenced. The lock covers
// the queue, which runEngineLoop empties.
void transferDone(void* context, int32_t status, uint32_t actualLength, int16_t, uint32_t,
                  uint16_t) {
    std::lock_guard<std::mutex> lock(completions.mutex);
    completions.done.push_back(
        {uint32_t(reinterpret_cast<uintptr_t>(context)), status, actualLength});
    completions.arrived.notify_one();
}

// data must have room for row.size bytes and stay in place until transferDone reports this slot.
bool queueRequest(const BenchDevice& device, const Row& row, uint32_t slot, uint8_t* data) {
    DeviceOperation* op = newDeviceOperation(
        row.kind == ROW_CONTROL ? OP_CONTROL_TRANSFER : OP_BULK_TRANSFER, device.address);
    if (!op) return false;
    op->context = reinterpret_cast<void*>(uintptr_t(slot));
    op->connectionId = 1;
    if (row.kind == ROW_CONTROL) {
        op->endpoint = 0;
        uint8_t setup[8];
        controlSetup(row, setup);
        op->bmRequestType = setup[0];
        op->bRequest = setup[1];
        // Setup words are low byte first: 0x00, 0x01 makes 0x0100, the device descriptor.
        op->wValue = uint16_t(setup[2] | setup[3] << 8);
        op->wIndex = uint16_t(setup[4] | setup[5] << 8);
        op->wLength = uint16_t(setup[6] | setup[7] << 8);
        op->controlInData = data;
        op->controlCallback = transferDone;
    } else {
        op->endpoint = device.bulkIn;
        op->urbType = 3;
        op->length = row.size;
        op->inData = data;
        op->bulkCallback = transferDone;
    }
    return queueDeviceOperation(op) == 1;
}

// Tells whether admission worked: the device needs a record in the list and an open usbfs
// descriptor.
bool managed(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    return device && device->usbfsFd >= 0;
}

} // namespace

int runEngineLoop(const char* sysfsName, const BenchDevice& device, const Row& row) {
    std::string sysfs = std::string("/sys/bus/usb/devices/") + sysfsName;
    char resolved[PATH_MAX];
    std::ifstream ueventFile(sysfs + "/uevent");
    std::stringstream uevent;
    uevent << ueventFile.rdbuf();
    if (!realpath(sysfs.c_str(), resolved) || uevent.str().empty()) {
        fprintf(stderr, "tlbench: no uevent for %s\n", sysfsName);
        return 1;
    }
    detectPlatform();
    createDeviceList();
    setUrbSizesFromKernel();
    startTransferThreads();
    admitDevice(uevent.str(), resolved, false);
    int status = 0;
    if (!managed(device.address)) {
        fprintf(stderr, "tlbench: the engine did not take device %u under management\n",
                device.address);
        status = 1;
    }
    std::vector<uint8_t> pattern = sourcePattern(row.size, device.maxPacket);
    // One buffer for each slot, none resized later, so the pointers handed to the engine stay
    // valid.
    std::vector<std::vector<uint8_t>> buffers(row.depth, std::vector<uint8_t>(row.size));
    Meter meter{.warmUp = 2 * uint64_t(row.depth)};
    meter.pid = getpid();
    uint32_t inFlight = 0;
    for (uint32_t i = 0; i < row.depth && status == 0; i++) {
        if (!queueRequest(device, row, i, buffers[i].data()))
            status = 1;
        else
            inFlight++;
    }
    // Goes on after a failure too, because requests still in flight point into buffers, which must
    // outlive them.
    while (inFlight > 0) {
        Done done;
        {
            std::unique_lock<std::mutex> lock(completions.mutex);
            // The condition also covers a completion queued before the wait began, whose
            // notification would otherwise be missed.
            completions.arrived.wait(lock, [] { return !completions.done.empty(); });
            done = completions.done.front();
            completions.done.pop_front();
        }
        inFlight--;
        const uint8_t* data = buffers[done.slot].data();
        // A bulk transfer may come up short if its bytes match; a control transfer must have the
        // exact length.
        bool good =
            done.status == 0 &&
            (row.kind == ROW_CONTROL ? controlDataGood(row, device, data, done.actualLength)
                                     : done.actualLength <= row.size &&
                                           !memcmp(data, pattern.data(), done.actualLength));
        if (!good) {
            fprintf(stderr, "tlbench: engine transfer status %d, %u bytes, or wrong data\n",
                    done.status, done.actualLength);
            status = 1;
        }
        if (status != 0) continue;
        meter.count(done.actualLength);
        if (!meter.running(row.seconds)) continue;
        if (!queueRequest(device, row, done.slot, buffers[done.slot].data()))
            status = 1;
        else
            inFlight++;
    }
    // Sampled before the threads stop, since processCost can read only threads still listed under
    // /proc.
    meter.finish();
    stopDeviceManager();
    stopTransferThreads();
    if (status == 0) printResult("engine", row, meter);
    return status;
}
