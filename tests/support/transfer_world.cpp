/*
 * Runs the transfer engine against the simulated usbfs and collects what its callbacks report. The
 * operation builders store an id as the context and a recorder as the callback; the completing
 * thread hands the id back through that recorder into one process-wide list, which tests wait on
 * and copy out. A world starts the transfer threads before it admits the keyboard, and at its end
 * stops the device manager first, then the threads, then empties the list. Because the list and
 * the settings are shared, worlds must not overlap.
 */
#include "transfer_world.h"

#include "core/byte_order.h"
#include "usb/discovery/admission.h"
#include "usb/devices/device_record.h"
#include "usb/engine/transfer_records.h"
#include "usb/engine/transfer_threads.h"
#include "usb/usb_settings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>

namespace {

struct Recorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Completion> completions;
};

// Process-wide because the callbacks are plain functions: the context they get carries the id, so
// it cannot also point to a world.
Recorder recorder;

void add(const Completion& completion) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.completions.push_back(completion);
    recorder.arrived.notify_all();
}

// The id travels as the pointer's value and nothing lies behind it, so the context must never be
// dereferenced. Id 5 becomes pointer value 5 and comes back as 5.
uint32_t idOf(void* context) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
}

} // namespace

void* contextOf(uint32_t id) {
    return reinterpret_cast<void*>(uintptr_t(id));
}

void recordTransfer(void* context, int32_t status, uint32_t actualLength, int16_t errorCount,
                    uint32_t reserved, uint16_t connectionId) {
    add({idOf(context), status, actualLength, errorCount, reserved, connectionId,
         std::this_thread::get_id()});
}

void recordResult(int32_t result, void* context) {
    // The result is kept as the status; what this callback is not told is recorded as 0.
    add({idOf(context), result, 0, 0, 0, 0, std::this_thread::get_id()});
}

void recordStreams(void* context, int32_t result, uint16_t connectionId) {
    add({idOf(context), result, 0, 0, 0, connectionId, std::this_thread::get_id()});
}

DeviceOperation* bulkOperation(uint32_t id, uint8_t endpoint, uint32_t length, uint8_t* data,
                               uint32_t flags) {
    DeviceOperation* op = newDeviceOperation(OP_BULK_TRANSFER, TransferWorld::address);
    op->endpoint = endpoint;
    op->context = contextOf(id);
    op->transferFlags = flags;
    op->urbType = 3;
    op->length = length;
    // Bit 7 of an endpoint address means IN: 0x81 takes the buffer as inData, 0x02 as outData.
    if (endpoint & 0x80)
        op->inData = data;
    else
        op->outData = data;
    op->connectionId = 7;
    op->bulkCallback = recordTransfer;
    return op;
}

DeviceOperation* isoOperation(uint32_t id, uint8_t endpoint,
                              const std::vector<uint8_t>& descriptors, uint8_t* data,
                              uint8_t* resultDescriptors) {
    DeviceOperation* op = newDeviceOperation(OP_ISO_TRANSFER, TransferWorld::address);
    op->endpoint = endpoint;
    op->context = contextOf(id);
    // Each descriptor is 12 bytes and begins with its packet's length. Two packets of 192 bytes
    // give 24 bytes of descriptors, a count of 2 and 384 added to isoLength.
    op->isoPacketCount = static_cast<uint16_t>(descriptors.size() / 12);
    for (size_t i = 0; i < descriptors.size(); i += 12)
        op->isoLength += getU32(descriptors.data() + i);
    if (endpoint & 0x80)
        op->isoInData = data;
    else
        op->isoOutData = data;
    op->isoResultDescriptors = resultDescriptors;
    // Points into the caller's vector, which must therefore be neither resized nor destroyed
    // before the completion.
    op->isoRequestDescriptors = descriptors.data();
    op->connectionId = 7;
    op->isoCallback = recordTransfer;
    return op;
}

DeviceOperation* controlOperation(uint32_t id, uint8_t bmRequestType, uint8_t bRequest,
                                  uint16_t wValue, uint16_t wIndex, uint16_t wLength, uint8_t* data,
                                  uint32_t flags) {
    DeviceOperation* op = newDeviceOperation(OP_CONTROL_TRANSFER, TransferWorld::address);
    op->context = contextOf(id);
    op->controlFlags = flags;
    op->bmRequestType = bmRequestType;
    op->bRequest = bRequest;
    op->wValue = wValue;
    op->wIndex = wIndex;
    op->wLength = wLength;
    // Bit 7 of bmRequestType gives the direction of the data stage: 0x80 reads into the buffer,
    // 0x00 sends from it.
    if (bmRequestType & 0x80)
        op->controlInData = data;
    else
        op->controlOutData = data;
    op->connectionId = 7;
    op->controlCallback = recordTransfer;
    return op;
}

DeviceOperation* stepOperation(uint32_t kind, uint32_t id, uint32_t endpoint) {
    DeviceOperation* op = newDeviceOperation(kind, TransferWorld::address);
    op->endpoint = endpoint;
    op->context = contextOf(id);
    op->resultCallback = recordResult;
    return op;
}

std::vector<uint8_t> isoDescriptors(const std::vector<uint32_t>& lengths) {
    std::vector<uint8_t> descriptors(lengths.size() * 12);
    for (size_t i = 0; i < lengths.size(); i++)
        putU32(descriptors.data() + 12 * i, lengths[i]);
    return descriptors;
}

TransferWorld::TransferThreads::TransferThreads(int controlTimeout)
    : savedControlTimeout(usbSettings.controlTimeoutSeconds) {
    // Set before the threads start, so that none of them runs with the previous timeout.
    usbSettings.controlTimeoutSeconds = controlTimeout;
    startTransferThreads();
}

TransferWorld::TransferThreads::~TransferThreads() {
    // Stopping comes first: a thread still running could read the restored timeout, or add a
    // completion after the list was cleared and leave it to the next world.
    stopTransferThreads();
    usbSettings.controlTimeoutSeconds = savedControlTimeout;
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.completions.clear();
}

// Members are built in the order of their declaration, so the transfer threads already run when
// the body admits the keyboard, and the URB sizes are saved before a test can change them.
TransferWorld::TransferWorld(int controlTimeout)
    : threads(controlTimeout), savedUrbBytes(maxUrbBytes), savedIsoUrbBytes(maxIsoUrbBytes) {
    world.addKeyboardBehindHub();
    std::string path = SysfsFixture::scanPath("1-1.4");
    admitDevice(world.sysfs.uevent("1-1.4"), path.c_str(), false);
    EXPECT_TRUE(world.device(address)) << "the keyboard is not managed";
}

TransferWorld::~TransferWorld() {
    // The members are destroyed only after this body, so the transfer threads still run while the
    // manager stops. The URB sizes go back once it has stopped.
    world.stopManager();
    maxUrbBytes = savedUrbBytes;
    maxIsoUrbBytes = savedIsoUrbBytes;
}

// `count` is the total since the world began, not the number still to come: after two completions,
// waiting for one more takes 3. Completions that arrived before the call count too, since the
// predicate is checked before sleeping.
bool TransferWorld::waitForCompletions(size_t count) {
    std::unique_lock<std::mutex> lock(recorder.mutex);
    return recorder.arrived.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return recorder.completions.size() >= count; });
}

// Returns a copy, so a test can walk it while callbacks go on appending.
std::vector<Completion> TransferWorld::completions() {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.completions;
}

std::vector<Completion> TransferWorld::completionsOf(uint32_t id) {
    std::vector<Completion> found;
    for (const Completion& c : completions())
        if (c.id == id) found.push_back(c);
    return found;
}

void TransferWorld::setUrbSizes(uint32_t bytes, uint32_t isoBytes) {
    maxUrbBytes = bytes;
    maxIsoUrbBytes = isoBytes;
}

// The record is found and changed under one hold of the list's mutex. Without a managed device at
// the address nothing happens.
void TransferWorld::setZeroCopyUsable(uint8_t usable) {
    MutexLock lock(deviceList->mutex);
    if (DeviceRecord* device = findDeviceLocked(address)) device->zeroCopyUsable = usable;
}
