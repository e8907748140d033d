/*
 * Builds request payloads byte by byte and runs a server inside the test process to receive them.
 * SetUp creates the simulated device before the lists, wiring and services, then connects the
 * holder and binds the keyboard to it. A test sends a payload through request(), which waits for
 * the reply, and checks what reached the simulator through urbs() and callsOf().
 */
#include "device_request_fixture.h"

#include "connection_lines.h"
#include "core/client_id_map.h"
#include "core/config_store.h"
#include "core/left_out_lines_writer.h"
#include "core/log.h"
#include "net/requests/handler_table.h"
#include "net/requests/request_wiring.h"
#include "net/transport/client_list.h"
#include "net/transport/message_types.h"
#include "net/transport/network_service.h"
#include "usb/binding/binding.h"
#include "usb/usb_settings.h"

namespace devreq {

// Low byte first: 0x1234 is stored as 34 12. Both bytes must already exist, as nothing here grows
// the buffer.
void put16(Bytes& out, size_t at, uint16_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}

int32_t i32(const Bytes& payload, size_t at) {
    return int32_t(nettest::get32(&payload.at(at)));
}

uint32_t u32(const Bytes& payload, size_t at) {
    return nettest::get32(&payload.at(at));
}

// The header is 13 bytes: endpoint at 0, flags at 4, URB type or stream at 5, length at 9. The
// length is written as given and not taken from the data, so an IN request can ask for 64 bytes
// and carry none.
Bytes bulkPayload(uint32_t endpoint, uint32_t length, const Bytes& data, uint8_t flags,
                  uint32_t urbTypeOrStream) {
    Bytes out(13, 0);
    nettest::put32(out, 0, endpoint);
    out[4] = flags;
    nettest::put32(out, 5, urbTypeOrStream);
    nettest::put32(out, 9, length);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Bytes 0 to 7 stay zero and the eight-byte USB setup packet starts at 8. wLength is independent
// of the size of the data.
Bytes controlPayload(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                     uint16_t wLength, const Bytes& data) {
    Bytes out(16, 0);
    out[8] = bmRequestType;
    out[9] = bRequest;
    put16(out, 10, wValue);
    put16(out, 12, wIndex);
    put16(out, 14, wLength);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes isoPayload(uint32_t endpoint, const std::vector<uint32_t>& lengths, const Bytes& data,
                 int64_t total, int64_t count) {
    uint64_t sum = 0;
    for (uint32_t length : lengths)
        sum += length;
    // Lengths {8, 16} give a 41-byte header: 17 fixed bytes and two 12-byte entries at 17 and 29,
    // with a total of 24 and a count of 2.
    Bytes out(17 + 12 * lengths.size(), 0);
    nettest::put32(out, 0, endpoint);
    // A negative total or count asks for the derived value; any other is written even if it
    // disagrees with the lengths.
    nettest::put32(out, 5, uint32_t(total < 0 ? sum : uint64_t(total)));
    nettest::put32(out, 13, uint32_t(count < 0 ? lengths.size() : uint64_t(count)));
    for (size_t i = 0; i < lengths.size(); i++)
        nettest::put32(out, 17 + 12 * i, lengths[i]);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void DeviceRequests::SetUp() {
    setProperty("TCPPort", "0");
    setProperty("PingInterval", "60");
    fillHandlerTable();
    world = std::make_unique<TransferWorld>();
    ASSERT_TRUE(startLeftOutLinesWriter());
    createBindingList();
    createClientIdMap();
    createClientList();
    installRequestWiring();
    createServiceList();
    createServices();
    ASSERT_TRUE(initServices(&port));
    ASSERT_TRUE(startServices());
    holderId = connect(holder);
    ASSERT_NE(holderId, 0);
    auto* binding = new Binding{};
    binding->bindingId = 1;
    binding->connectionId = holderId;
    binding->deviceAddress = ADDRESS;
    listAppend(bindingList, binding);
}

void DeviceRequests::TearDown() {
    // The bindings are the test's own; nothing of the binding layer should act on them.
    if (bindingList) listClear<Binding>(bindingList, [](Binding* b) { delete b; });
    // googletest calls TearDown even after a failed assertion in SetUp, so the client list may not
    // exist yet.
    if (clientList) {
        removeAllClients("server shutdown");
        stopServices();
    }
    // The device manager stops before the lists go, as at shutdown: late completions find
    // their clients gone.
    world.reset();
    if (clientList) {
        removeRequestWiring();
        destroyClientList();
        destroyServices();
        destroyClientIdMap();
    }
    destroyBindingList();
    stopLeftOutLinesWriter();
    usbSettings = UsbSettings{};
    removeProperty("PingInterval");
}

uint16_t DeviceRequests::connect(TestClient& client) {
    // Counted before connecting, so that the wait ends on this client's line and not on an earlier
    // one.
    size_t before = connectionLines(log);
    EXPECT_TRUE(client.connectTo(port));
    return waitForConnectionLine(log, before, WAIT);
}

Received DeviceRequests::request(uint8_t type, const Bytes& payload, uint32_t address,
                                 TestClient* from) {
    TestClient& client = from ? *from : holder;
    EXPECT_TRUE(client.sendMessage(nettest::message(type, payload, TAGS, address)));
    // The next message is taken as the reply whatever its type, so replies to earlier requests
    // must have been read.
    auto reply = client.next(WAIT);
    EXPECT_TRUE(reply) << "no reply to type " << int(type);
    return reply ? *reply : Received{};
}

void DeviceRequests::expectNothingMore(TestClient* from) {
    TestClient& client = from ? *from : holder;
    ASSERT_TRUE(client.sendMessage(nettest::message(MSG_ECHO, {}, TAGS)));
    auto reply = client.next(WAIT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, MSG_ECHO_REPLY) << "an extra reply of type " << int(reply->type);
}

void DeviceRequests::respond(SimResponder responder) {
    world->world.usbfs.setResponder(TransferWorld::node, std::move(responder));
}

std::vector<SimSubmittedUrb> DeviceRequests::urbs() {
    return world->world.usbfs.submittedUrbs(TransferWorld::node);
}

std::vector<SimCall> DeviceRequests::callsOf(const std::string& op) {
    return world->world.usbfs.callsOf(op);
}

} // namespace devreq
