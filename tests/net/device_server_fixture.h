// The device-list and use requests inside one process: a listener on a system-chosen port with
// real clients over loopback, the device manager over a fixture sysfs tree and the simulated
// usbfs, and the binding list, bind queue and nickname list as start-up makes them. The bind
// thread runs only when a test starts it.
#pragma once

#include "captured_log.h"
#include "device_manager_fixture.h"
#include "net_test_client.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace devserver {

using nettest::Bytes;
using nettest::Received;
using nettest::Tags;
using nettest::TestClient;

constexpr double WAIT = 60; // generous: the machine may be loaded

class DeviceServer : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The keyboard behind its hub (114) and the flash drive (21), admitted by a scan.
    void addTwoDevices();
    void startBindThread();

    // Connects a client and returns its connection id.
    uint16_t connect(TestClient& client);
    // No further reply comes: an echo sent now is answered first.
    void expectNothingMore(TestClient& client);
    // Appends a binding of the device to the connection; returns its id.
    uint16_t addBinding(uint16_t connectionId, uint32_t address, uint32_t startTime = 0);
    std::vector<uint16_t> bindingIds();

    CapturedLog log;
    std::unique_ptr<DeviceManagerFixture> world;
    int32_t port = 0;

  private:
    bool bindThreadStarted = false;
};

} // namespace devserver
