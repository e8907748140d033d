/*
 * Sets up a device world whose bindings a test can create, inspect and alter directly. The members
 * are built in the order port, lists, scratch, transfers and destroyed in reverse, so messages,
 * bindings and hook files have somewhere to go while devices come and leave. Setters change a
 * device record in place under the device-list mutex, and queries return copies taken under the
 * matching list's mutex. Files in the scratch directory synchronise a test with shell commands in
 * both directions: waitForFile waits for the command, while touch releases one built by
 * commandWaitingFor.
 */
#include "binding_world.h"

#include "core/connection_id.h"
#include "usb/discovery/admission.h"
#include "usb/devices/device_record.h"
#include "usb/devices/nicknames.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

BindingWorld::Lists::Lists() {
    createBindingList();
    createNicknameList();
    // The counter outlives a fixture, so it is reset here to keep the ids independent of tests run
    // earlier in the process.
    setConnectionIdCounterForTesting(0);
}

BindingWorld::Lists::~Lists() {
    destroyNicknameList();
    destroyBindingList();
}

BindingWorld::Scratch::Scratch() {
    char name[] = "/tmp/tl-binding-XXXXXX";
    if (!mkdtemp(name)) ADD_FAILURE() << "mkdtemp failed";
    path = name;
}

BindingWorld::Scratch::~Scratch() {
    // With the error_code overload a failed removal is ignored; an exception leaving a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

BindingWorld::BindingWorld() {
    // The body runs after transfers is constructed, so whatever its devices sent through port is
    // dropped here.
    port.clearMessages();
}

BindingWorld::~BindingWorld() = default;

void BindingWorld::addSecondDevice(unsigned interfaces) {
    FixtureDevice device;
    device.name = "1-1.3";
    device.parent = "1-1";
    device.devnum = 6;
    device.vendor = 0x1234;
    device.product = 0x5678;
    device.serial = "SN-113";
    device.productName = "Gadget";
    device.interfaces = interfaces;
    transfers.world.addDevice(device);
    std::string scan = SysfsFixture::scanPath(device.name);
    // admitDevice gets the uevent text read from the fixture tree, so the device has to be laid
    // out by addDevice first.
    admitDevice(transfers.world.sysfs.uevent(device.name), scan.c_str(), false);
    // The local variable device hides the method of that name, hence this->.
    EXPECT_TRUE(this->device(second)) << "the second device is not managed";
    port.clearMessages();
}

void BindingWorld::setKey(const std::string& key, const std::string& value) {
    transfers.world.setKey(key, value);
}

std::optional<RecordedDevice> BindingWorld::device(uint32_t address) const {
    return transfers.world.device(address);
}

void BindingWorld::setDeviceState(uint32_t address, uint8_t state) {
    MutexLock lock(deviceList->mutex);
    // An address that is not listed leaves everything unchanged, with no failure reported; the two
    // setters below do the same.
    if (DeviceRecord* record = findDeviceLocked(address)) record->state = state;
}

void BindingWorld::setVendorId(uint32_t address, uint16_t vendorId) {
    MutexLock lock(deviceList->mutex);
    if (DeviceRecord* record = findDeviceLocked(address)) record->vendorId = vendorId;
}

void BindingWorld::setCurrentConfiguration(uint32_t address, uint8_t configuration) {
    MutexLock lock(deviceList->mutex);
    if (DeviceRecord* record = findDeviceLocked(address))
        record->currentConfiguration = configuration;
}

std::vector<Binding> BindingWorld::bindings() const {
    std::vector<Binding> listed;
    MutexLock lock(bindingList->mutex);
    // Bindings are copied by value while the lock is held, so a test can look at them after the
    // list has changed.
    listForEachLocked(bindingList, [&](const Binding* binding) { listed.push_back(*binding); });
    return listed;
}

std::optional<Binding> BindingWorld::bindingOf(uint32_t address) const {
    // Searches a copy, so no lock is held here; with several bindings of one device the first in
    // list order is returned.
    for (const Binding& binding : bindings())
        if (binding.deviceAddress == address) return binding;
    return std::nullopt;
}

std::string BindingWorld::path(const std::string& name) const {
    return scratch.path + "/" + name;
}

std::string BindingWorld::readFile(const std::string& name) const {
    std::ifstream file(path(name));
    std::stringstream content;
    // A file that could not be opened inserts no characters, which leaves the result empty.
    content << file.rdbuf();
    return content.str();
}

bool BindingWorld::waitForFile(const std::string& name) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Existence is the whole condition: a shell redirection creates its file before the command
    // writes, so the content may still be incomplete when this returns true.
    while (!std::filesystem::exists(path(name))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void BindingWorld::touch(const std::string& name) const {
    // Opening for output is enough to create the file; one that exists already is emptied.
    std::ofstream file(path(name));
}

std::string BindingWorld::commandWaitingFor(const std::string& name) const {
    // 3000 rounds of 0.01 s make the 30 s limit, so the command ends even if the test never
    // touches the file.
    return "i=0; while [ ! -e " + path(name) +
           " ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done";
}
