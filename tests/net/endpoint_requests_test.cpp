/*
 * Checks the requests that act on an endpoint or on the whole device: clear halt, reset, abort,
 * recovery, configuration and streams. Each test sends a payload to the keyboard, then compares
 * the reply and the calls recorded by the simulated usbfs. Failures are injected with failNext(),
 * which makes a coming call of that operation fail with the given errno. Most replies checked here
 * are a single 32-bit result.
 */
#include "device_request_fixture.h"

#include "net/transport/message_types.h"

#include <cerrno>

using namespace devreq;

namespace {

class EndpointRequests : public DeviceRequests {
  protected:
    // The record expected from the simulator for a call on the keyboard's node. Endpoints appear
    // in the argument as hex without a prefix, so 0x81 is "81".
    SimCall call(const std::string& op, const std::string& argument = {}) {
        return {op, TransferWorld::node, argument};
    }
};

Bytes word(uint32_t value) {
    Bytes out(4, 0);
    nettest::put32(out, 0, value);
    return out;
}

} // namespace

TEST_F(EndpointRequests, EndpointStepsActOnTheOneEndpoint) {
    struct Case {
        uint8_t type;
        uint8_t reply;
        const char* op;
    } cases[] = {
        {MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, "clearHalt"},
        {MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, "resetEndpoint"},
    };
    for (const Case& c : cases) {
        Received r = request(c.type, word(0x81));
        EXPECT_EQ(r.type, c.reply);
        EXPECT_EQ(r.tags, TAGS);
        EXPECT_EQ(r.address, ADDRESS);
        ASSERT_EQ(r.size, 4u);
        EXPECT_EQ(i32(r.payload, 0), 0);
        // Comparing the whole list also shows that the step ran once and touched no other
        // endpoint.
        EXPECT_EQ(callsOf(c.op), std::vector<SimCall>{call(c.op, "81")});
        world->world.usbfs.failNext(c.op, EPIPE);
        // The reply carries the ioctl's plain -1 and not the errno, so EPIPE does not show in it.
        EXPECT_EQ(i32(request(c.type, word(0x81)).payload, 0), -1) << c.op << " failed";
    }
}

TEST_F(EndpointRequests, AbortDiscardsTheEndpointsTransfers) {
    // A bulk IN that the device holds stays in flight until the abort discards it.
    respond([](const SimSubmittedUrb&) {
        SimUrbReply reply;
        reply.hold = true;
        return reply;
    });
    ASSERT_TRUE(holder.sendMessage(
        nettest::message(MSG_BULK_TRANSFER, bulkPayload(0x81, 64), {1, 0, 0, 0, 0}, ADDRESS)));
    // The abort must find the transfer in flight. Sent too early, it would have nothing to
    // discard, and the held transfer would never be answered.
    ASSERT_TRUE(world->world.usbfs.waitForPending(TransferWorld::node, 0x81, 1));
    ASSERT_TRUE(holder.sendMessage(
        nettest::message(MSG_ABORT_ENDPOINT, word(0x81), {2, 0, 0, 0, 0}, ADDRESS)));
    // The two replies may come in either order, so each is recognised by its type.
    bool abortSeen = false, transferSeen = false;
    for (int i = 0; i < 2; i++) {
        auto r = holder.next(WAIT);
        ASSERT_TRUE(r);
        if (r->type == MSG_ABORT_ENDPOINT_REPLY) {
            abortSeen = true;
            EXPECT_EQ(r->size, 4u);
            EXPECT_EQ(i32(r->payload, 0), 0);
        } else {
            transferSeen = true;
            EXPECT_EQ(r->type, MSG_BULK_TRANSFER_REPLY);
            // A discarded URB completes with -ENOENT, and the transfer's reply passes that on.
            EXPECT_EQ(i32(r->payload, 0), -ENOENT);
        }
    }
    EXPECT_TRUE(abortSeen && transferSeen);
}

TEST_F(EndpointRequests, RecoveryIsAlwaysAnsweredWithZero) {
    // Both steps are made to fail. The reply is still zero, and both calls are recorded, so a
    // failure of one does not keep the other from running.
    world->world.usbfs.failNext("resetEndpoint", EPIPE);
    world->world.usbfs.failNext("clearHalt", EPIPE);
    Received r = request(MSG_ENDPOINT_RECOVERY, word(0x85));
    EXPECT_EQ(r.type, MSG_ENDPOINT_RECOVERY_REPLY);
    ASSERT_EQ(r.size, 4u);
    EXPECT_EQ(i32(r.payload, 0), 0);
    EXPECT_EQ(callsOf("clearHalt"), std::vector<SimCall>{call("clearHalt", "85")});
    EXPECT_EQ(callsOf("resetEndpoint"), std::vector<SimCall>{call("resetEndpoint", "85")});
}

TEST_F(EndpointRequests, ResetDeviceAnswersWithTheResetsResult) {
    Received r = request(MSG_RESET_DEVICE, {});
    EXPECT_EQ(r.type, MSG_RESET_DEVICE_REPLY);
    ASSERT_EQ(r.size, 4u);
    EXPECT_EQ(i32(r.payload, 0), 0);
    EXPECT_EQ(callsOf("resetDevice").size(), 1u);
    world->world.usbfs.failNext("resetDevice", EIO);
    EXPECT_EQ(i32(request(MSG_RESET_DEVICE, {}).payload, 0), -1);
}

TEST_F(EndpointRequests, SetConfigurationZeroOnlyResets) {
    // Configuration 0, one interface, alternate setting 0. The interface is named, yet no
    // setInterface call follows a zero configuration.
    Received r = request(MSG_SET_CONFIGURATION, Bytes{0, 1, 0});
    EXPECT_EQ(r.type, MSG_RESET_DEVICE_REPLY);
    ASSERT_EQ(r.size, 4u);
    EXPECT_EQ(i32(r.payload, 0), 0);
    EXPECT_EQ(callsOf("resetDevice").size(), 1u);
    EXPECT_TRUE(callsOf("setConfiguration").empty());
    EXPECT_TRUE(callsOf("setInterface").empty());
}

TEST_F(EndpointRequests, SetConfigurationSetsEveryInterfaceNamed) {
    // Byte 0 is the configuration, byte 1 the number of interfaces, and from byte 2 on comes one
    // alternate setting for each. The count is 1, so the 15 bytes after the first setting cause no
    // calls.
    Bytes payload(18, 0);
    payload[0] = 1;
    payload[1] = 1;
    payload[2] = 0;
    Received r = request(MSG_SET_CONFIGURATION, payload);
    EXPECT_EQ(r.type, MSG_RESET_DEVICE_REPLY);
    EXPECT_EQ(i32(r.payload, 0), 0);
    EXPECT_FALSE(callsOf("setConfiguration").empty());
    EXPECT_EQ(callsOf("setInterface"), std::vector<SimCall>{call("setInterface", "0 0")});
    // The keyboard has one interface: a second one is refused by the device.
    Received two = request(MSG_SET_CONFIGURATION, Bytes{1, 2, 0, 3});
    EXPECT_EQ(i32(two.payload, 0), -EINVAL);
    EXPECT_EQ(callsOf("setInterface").back(), call("setInterface", "1 3"));
}

TEST_F(EndpointRequests, StreamsPassTheEndpointList) {
    // The stream count 16 and the endpoint count 2 are little-endian words, followed by one byte
    // for each endpoint.
    Received alloc = request(MSG_ALLOC_STREAMS, Bytes{16, 0, 0, 0, 2, 0, 0, 0, 0x81, 0x02});
    EXPECT_EQ(alloc.type, MSG_ALLOC_STREAMS_REPLY);
    EXPECT_EQ(alloc.tags, TAGS);
    ASSERT_EQ(alloc.size, 4u);
    EXPECT_EQ(i32(alloc.payload, 0), 16) << "the ioctl's own result";
    EXPECT_EQ(callsOf("allocStreams"), std::vector<SimCall>{call("allocStreams", "16 81,02")});
    // The first word of a free request is not read.
    Received freed =
        request(MSG_FREE_STREAMS, Bytes{0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0x81, 0x77});
    EXPECT_EQ(freed.type, MSG_FREE_STREAMS_REPLY);
    ASSERT_EQ(freed.size, 4u);
    EXPECT_EQ(i32(freed.payload, 0), 0);
    EXPECT_EQ(callsOf("freeStreams"), std::vector<SimCall>{call("freeStreams", "81")});
    world->world.usbfs.failNext("freeStreams", EINVAL);
    EXPECT_EQ(i32(request(MSG_FREE_STREAMS, Bytes{0, 0, 0, 0, 0, 0, 0, 0}).payload, 0), -1);
}
