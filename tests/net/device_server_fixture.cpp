#include "device_server_fixture.h"

#include "core/client_id_map.h"
#include "core/config_store.h"
#include "core/connection_id.h"
#include "core/log.h"
#include "net/transport/client_list.h"
#include "net/requests/handler_table.h"
#include "net/transport/message_types.h"
#include "net/transport/network_service.h"
#include "usb/binding/bind_queue.h"
#include "usb/binding/binding.h"
#include "usb/discovery/device_discovery.h"
#include "usb/devices/nicknames.h"

#include <chrono>
#include <regex>
#include <thread>

namespace devserver {

FixtureDevice flashDrive() {
    FixtureDevice device;
    device.name = "2-1";
    device.parent = "usb2";
    device.busnum = 2;
    device.devnum = 3;
    device.vendor = 0x0781;
    device.product = 0x5567;
    device.speed = "5000";
    device.manufacturer = "SanDisk";
    device.productName = "Cruzer Blade";
    device.serial = "4C530001";
    device.interfaceClass = 8;
    return device;
}

void DeviceServer::SetUp() {
    setProperty("TCPPort", "0");
    setProperty("PingInterval", "60");
    fillHandlerTable();
    world = std::make_unique<DeviceManagerFixture>();
    createNicknameList();
    createBindingList();
    createBindQueue();
    createClientIdMap();
    createClientList();
    createServiceList();
    createServices();
    ASSERT_TRUE(initServices(&port));
    ASSERT_TRUE(startServices());
}

void DeviceServer::TearDown() {
    removeAllClients("server shutdown");
    stopServices();
    if (bindThreadStarted) stopBindThread();
    world.reset();
    destroyClientList();
    destroyServices();
    destroyClientIdMap();
    destroyBindQueue();
    listClear<Binding>(bindingList, [](Binding* binding) { delete binding; });
    destroyBindingList();
    destroyNicknameList();
    for (const char* key : {"TCPPort", "PingInterval", "DeviceNicknames", "IgnoredDevices"})
        removeProperty(key);
}

void DeviceServer::addTwoDevices() {
    world->addKeyboardBehindHub();
    world->addDevice(fixtureRootHub(2));
    world->addDevice(flashDrive());
    enumerateDevices();
    ASSERT_EQ(world->addresses().size(), 2u);
}

void DeviceServer::startBindThread() {
    ASSERT_EQ(::startBindThread(), 0);
    bindThreadStarted = true;
}

size_t DeviceServer::connectedLines() {
    std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find(" connected as connection "); at != std::string::npos;
         at = text.find(" connected as connection ", at + 1))
        ++n;
    return n;
}

uint16_t DeviceServer::connect(TestClient& client) {
    size_t before = connectedLines();
    EXPECT_TRUE(client.connectTo(port));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    while (connectedLines() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logDebug("connected"); // orders the accepting thread's line before the read below
    std::regex line("connected as connection ([0-9]+) \\(Standard TCP\\)\n");
    std::string text = log.text();
    uint16_t id = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        id = uint16_t(std::stoi((*it)[1]));
    return id;
}

void DeviceServer::expectNothingMore(TestClient& client) {
    const Tags marker{0xabcd, 0, 0, 0, 0};
    ASSERT_TRUE(client.sendMessage(nettest::message(MSG_ECHO, {}, marker)));
    auto r = client.next(WAIT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MSG_ECHO_REPLY);
    EXPECT_EQ(r->tags, marker);
}

uint16_t DeviceServer::addBinding(uint16_t connectionId, uint32_t address, uint32_t startTime) {
    auto* binding = new Binding{};
    binding->bindingId = nextConnectionId();
    binding->connectionId = connectionId;
    binding->deviceAddress = address;
    binding->startTime = startTime;
    listAppend(bindingList, binding);
    return binding->bindingId;
}

std::vector<uint16_t> DeviceServer::bindingIds() {
    std::vector<uint16_t> ids;
    MutexLock lock(bindingList->mutex);
    listForEachLocked(bindingList,
                      [&](const Binding* binding) { ids.push_back(binding->bindingId); });
    return ids;
}

} // namespace devserver
