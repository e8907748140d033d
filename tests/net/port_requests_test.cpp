#include "device_request_fixture.h"

#include "net/transport/message_types.h"

using namespace devreq;

namespace {

const std::string hubNode = "/dev/bus/usb/001/002"; // hub 1-1; the keyboard is on its port 4
constexpr uint16_t keyboardPort = 4;

class PortRequests : public DeviceRequests {
  protected:
    std::vector<SimHubRequest> hubRequests() { return world->world.usbfs.hubRequests(hubNode); }
};

Bytes hubControl(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                 uint16_t wLength, const Bytes& data = {}) {
    Bytes out(8, 0);
    out[0] = bmRequestType;
    out[1] = bRequest;
    put16(out, 2, wValue);
    put16(out, 4, wIndex);
    put16(out, 6, wLength);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace

TEST_F(PortRequests, PortStatusCarriesTheHubsAnswer) {
    world->world.usbfs.setPortStatus(hubNode, keyboardPort, 0x0303, 0x0001);
    Received r = request(MSG_PORT_STATUS, {});
    EXPECT_EQ(r.type, MSG_PORT_STATUS_REPLY);
    EXPECT_EQ(r.tags, TAGS);
    EXPECT_EQ(r.address, ADDRESS);
    ASSERT_EQ(r.size, 6u);
    EXPECT_EQ(i32(r.payload, 0), 4);
    EXPECT_EQ(r.payload[4] | r.payload[5] << 8, 0x0303) << "wPortStatus without the change bits";
    world->world.usbfs.failNext("control", EIO);
    Received failed = request(MSG_PORT_STATUS, {});
    EXPECT_EQ(i32(failed.payload, 0), -1);
    EXPECT_EQ(failed.payload[4] | failed.payload[5] << 8, 0);
}

TEST_F(PortRequests, OnlyTheLowByteOfThePowerWordCounts) {
    struct Case {
        uint32_t word;
        uint8_t bRequest; // 1 CLEAR_FEATURE, 3 SET_FEATURE
    } cases[] = {{256, 1}, {1, 3}, {0, 1}, {0x1ff, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Bytes payload(4, 0);
        nettest::put32(payload, 0, c.word);
        Received r = request(MSG_PORT_POWER, payload);
        EXPECT_EQ(r.type, MSG_PORT_POWER_REPLY);
        ASSERT_EQ(r.size, 4u);
        EXPECT_EQ(i32(r.payload, 0), 0);
        ASSERT_FALSE(hubRequests().empty());
        EXPECT_EQ(hubRequests().back(), (SimHubRequest{0x23, c.bRequest, 8, keyboardPort, 0}));
    }
}

TEST_F(PortRequests, HubControlReplySizeFollowsTheDirection) {
    world->world.usbfs.setPortStatus(hubNode, keyboardPort, 0x0503, 0x0010);
    Received in = request(MSG_HUB_CONTROL, hubControl(0xa3, 0, 0, 0x0001, 4));
    EXPECT_EQ(in.type, MSG_HUB_CONTROL_REPLY);
    EXPECT_EQ(in.tags, TAGS);
    ASSERT_EQ(in.size, 8u);
    EXPECT_EQ(i32(in.payload, 0), 4);
    EXPECT_EQ(Bytes(in.payload.begin() + 4, in.payload.end()), (Bytes{0x03, 0x05, 0x10, 0x00}));
    EXPECT_EQ(hubRequests().back(), (SimHubRequest{0xa3, 0, 0, keyboardPort, 4}))
        << "the device's own port is asked";

    Received out = request(MSG_HUB_CONTROL, hubControl(0x23, 3, 0x0016, 0x0100, 4, {1, 2, 3, 4}));
    EXPECT_EQ(out.type, MSG_HUB_CONTROL_REPLY);
    ASSERT_EQ(out.size, 4u);
    EXPECT_EQ(hubRequests().back(), (SimHubRequest{0x23, 3, 0x0016, 0x0104, 4}));
}

// Only hub class requests reach the hub: a standard or vendor one would act on the whole hub,
// past the pinning to the device's port. Refused like a malformed request, before the hub.
TEST_F(PortRequests, HubControlTakesOnlyClassRequests) {
    struct Case {
        uint8_t bmRequestType;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wLength;
        bool served;
    } cases[] = {
        {0x00, 9, 0, 0, false},       // SET_CONFIGURATION 0: every device behind the hub gone
        {0x80, 6, 0x0100, 18, false}, // GET_DESCRIPTOR
        {0x03, 3, 4, 0, false},       // standard SET_FEATURE to a port: not pinned
        {0x43, 1, 0, 0, false},       // vendor
        {0xc3, 1, 0, 4, false},       {0x60, 0, 0, 0, false}, // reserved type
        {0xa3, 0, 0, 4, true},                                // GET_STATUS of the port
        {0xa0, 6, 0x2900, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bmRequestType));
        size_t before = hubRequests().size();
        bool in = c.bmRequestType & 0x80;
        Received r = request(MSG_HUB_CONTROL, hubControl(c.bmRequestType, c.bRequest, c.wValue,
                                                         keyboardPort, in ? c.wLength : 0));
        EXPECT_EQ(r.type, MSG_HUB_CONTROL_REPLY);
        if (c.served) {
            EXPECT_EQ(r.size, 4u + c.wLength);
            EXPECT_EQ(hubRequests().size(), before + 1);
        } else {
            ASSERT_EQ(r.size, 4u);
            EXPECT_EQ(i32(r.payload, 0), -22);
            EXPECT_EQ(hubRequests().size(), before) << "nothing reached the hub";
        }
    }
    EXPECT_EQ(world->world.usbfs.configuration(hubNode), 1);
    expectNothingMore();
}

// Port requests do not wait for the device's queue: they are answered while a transfer of the
// same device is held in flight. (Not a ThreadSanitizer suite: the simulator looks at every open
// descriptor when one closes, which the race detector cannot order against the listener closing
// its socket at teardown.)
TEST_F(PortRequests, AnsweredWhileATransferIsInFlight) {
    respond([](const SimSubmittedUrb&) {
        SimUrbReply reply;
        reply.hold = true;
        return reply;
    });
    ASSERT_TRUE(holder.sendMessage(
        nettest::message(MSG_BULK_TRANSFER, bulkPayload(0x81, 64), TAGS, ADDRESS)));
    ASSERT_TRUE(world->world.usbfs.waitForPending(TransferWorld::node, 0x81, 1));
    Received status = request(MSG_PORT_STATUS, {});
    EXPECT_EQ(status.type, MSG_PORT_STATUS_REPLY);
    Received power = request(MSG_PORT_POWER, Bytes{1, 0, 0, 0});
    EXPECT_EQ(power.type, MSG_PORT_POWER_REPLY);
    ASSERT_TRUE(world->world.usbfs.completeUrb(TransferWorld::node, 0x81, SimUrbReply{}));
    auto transfer = holder.next(WAIT);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->type, MSG_BULK_TRANSFER_REPLY);
    EXPECT_EQ(i32(transfer->payload, 0), 64);
}
