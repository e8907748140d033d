// The daemon's binding step with ClientAuthorization pointing at the built hook program (in its
// own IPC namespace) and a panel that admits one address: a bind from that address succeeds,
// one from another address is refused.
#include "binding_world.h"
#include "hook_fixture.h"
#include "usb/binding/binding.h"
#include "usb/devices/device_record.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace {

class DaemonAuthorization : public HookWorld {};

std::optional<int32_t> bindReply(const BindingWorld& world, uint16_t connection) {
    for (const RecordedMessage& m : world.port.queuedTo(connection))
        if (m.kind == MessageKind::UseDeviceReply) return m.bindResult;
    return std::nullopt;
}

TEST_F(DaemonAuthorization, PanelDecidesTheBind) {
    writePanel(
        "PCBConfiguration:\n- order: Desk\n  ports:\n  - {devPath: 1-1.4, num: 4, allowedIP: "
        "[{ip: 192.0.2.7}]}\n");
    setenv("TL_HOOK_ROOT", root.c_str(), 1);
    BindingWorld world;
    world.setKey("ClientAuthorization",
                 "unshare --ipc " TL_HOOK_TESTROOT_PATH
                 " clientAuthorization $VENDOR_ID$ $PRODUCT_ID$ "
                 "$CLIENT_ID$ $CLIENT_IP$ $PRODUCT_SERIAL$ $PASSWORD$ $DEVPATH$ $NICKNAME$ "
                 "$NUM_BINDINGS$");
    uint16_t stranger = world.port.connect("mallory", "192.0.2.8");
    bindDevice(stranger, BindingWorld::keyboard);
    EXPECT_EQ(bindReply(world, stranger), BIND_UNAUTHORIZED);
    EXPECT_EQ(world.device(BindingWorld::keyboard)->state, DEVICE_AVAILABLE);
    uint16_t alice = world.port.connect("alice", "192.0.2.7");
    bindDevice(alice, BindingWorld::keyboard);
    EXPECT_EQ(bindReply(world, alice), BIND_OK);
    EXPECT_EQ(world.device(BindingWorld::keyboard)->state, DEVICE_IN_USE);
    unsetenv("TL_HOOK_ROOT");
}

} // namespace
