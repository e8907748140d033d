/*
 * Runs a server inside the test process with the real device manager, binding list and bind queue
 * behind it. SetUp leaves the device tree empty and nothing bound; a test adds devices, bindings
 * or the bind thread as it needs them. TearDown removes the clients and stops the threads before
 * it destroys the lists they use.
 */
#include "device_server_fixture.h"

#include "connection_lines.h"
#include "core/client_id_map.h"
#include "core/config_store.h"
#include "core/connection_id.h"
#include "core/log.h"
#include "net/requests/handler_table.h"
#include "net/requests/request_wiring.h"
#include "net/transport/client_list.h"
#include "net/transport/message_types.h"
#include "net/transport/network_service.h"
#include "usb/binding/bind_queue.h"
#include "usb/binding/binding.h"
#include "usb/devices/nicknames.h"
#include "usb/discovery/device_discovery.h"

namespace devserver {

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
    installRequestWiring();
    createServiceList();
    createServices();
    ASSERT_TRUE(initServices(&port));
    ASSERT_TRUE(startServices());
}

void DeviceServer::TearDown() {
    removeAllClients("server shutdown");
    stopServices();
    // The bind thread has to end before its queue is destroyed below, and there is nothing to stop
    // unless a test started it.
    if (bindThreadStarted) stopBindThread();
    world.reset();
    removeRequestWiring();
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
    world->addDevice(fixtureFlashDrive());
    enumerateDevices();
    // The hubs are in the tree too, but the scan admits just the keyboard and the flash drive.
    ASSERT_EQ(world->addresses().size(), 2u);
}

void DeviceServer::startBindThread() {
    // The leading :: picks the server's function; without it this method would call itself. A
    // failed start returns here and leaves the flag false.
    ASSERT_EQ(::startBindThread(), 0);
    bindThreadStarted = true;
}

uint16_t DeviceServer::connect(TestClient& client) {
    size_t before = connectionLines(log);
    EXPECT_TRUE(client.connectTo(port));
    return waitForConnectionLine(log, before, WAIT);
}

void DeviceServer::expectNothingMore(TestClient& client) {
    // These tags differ from those of an ordinary request, so the echo reply can be told from a
    // late answer.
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
    // The list holds the pointer from here on, and TearDown deletes it.
    listAppend(bindingList, binding);
    return binding->bindingId;
}

std::vector<uint16_t> DeviceServer::bindingIds() {
    std::vector<uint16_t> ids;
    // The walk expects the caller to hold the list's mutex; the ids are copied so that they can be
    // used after it is released.
    MutexLock lock(bindingList->mutex);
    listForEachLocked(bindingList,
                      [&](const Binding* binding) { ids.push_back(binding->bindingId); });
    return ids;
}

} // namespace devserver
