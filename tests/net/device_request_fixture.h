// Device requests end to end inside one process: a listener on a system-chosen port with real
// clients over loopback, and the keyboard of TransferWorld (address 114) over the simulated
// usbfs, bound to the first client's connection.
#pragma once

#include "captured_log.h"
#include "net_test_client.h"
#include "transfer_world.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace devreq {

using nettest::Bytes;
using nettest::Received;
using nettest::Tags;
using nettest::TestClient;

constexpr double WAIT = 60; // generous: the machine may be loaded
constexpr uint32_t ADDRESS = TransferWorld::address;
constexpr uint32_t NO_DEVICE = 999;
const Tags TAGS{11, 22, 33, 44, 55};

void put16(Bytes& out, size_t at, uint16_t v);
int32_t i32(const Bytes& payload, size_t at);
uint32_t u32(const Bytes& payload, size_t at);

// Request payloads in their wire layout.
Bytes bulkPayload(uint32_t endpoint, uint32_t length, const Bytes& data = {}, uint8_t flags = 0,
                  uint32_t urbTypeOrStream = 3);
Bytes controlPayload(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                     uint16_t wLength, const Bytes& data = {});
// `total` and `count` default to what the lengths give.
Bytes isoPayload(uint32_t endpoint, const std::vector<uint32_t>& lengths, const Bytes& data = {},
                 int64_t total = -1, int64_t count = -1);

class DeviceRequests : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Connects a client and returns its connection id.
    uint16_t connect(TestClient& client);
    // Sends one request from `client` (default: the device's holder) and reads its reply.
    Received request(uint8_t type, const Bytes& payload, uint32_t address = ADDRESS,
                     TestClient* from = nullptr);
    // No further reply comes: an echo sent now is answered first.
    void expectNothingMore(TestClient* from = nullptr);
    void respond(SimResponder responder);
    std::vector<SimSubmittedUrb> urbs();
    // Simulator calls of `op` ("clearHalt", "resetDevice", ...).
    std::vector<SimCall> callsOf(const std::string& op);

    CapturedLog log;
    std::unique_ptr<TransferWorld> world;
    int32_t port = 0;
    TestClient holder;
    uint16_t holderId = 0;
};

} // namespace devreq
