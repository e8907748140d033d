/*
 * Sends request messages to the device server as a client and checks both the replies and what
 * they leave behind: stored passwords, queued bind requests, bindings, nicknames and log lines. A
 * test usually connects a TestClient, sends a message, reads the reply with a bounded wait, then
 * looks at the server's own tables, which live in the same process. Where a bind has to be carried
 * out, the test starts the bind thread; elsewhere it inspects the queue or adds bindings by hand.
 * One test instead checks the function tables that join the request code to its callers, and the
 * last one stores and takes passwords on two threads at once.
 */
#include "device_server_fixture.h"

#include "core/byte_order.h"
#include "core/config_store.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "net/requests/device_messages.h"
#include "net/requests/device_passwords.h"
#include "net/requests/handler_table.h"
#include "net/requests/nickname_requests.h"
#include "net/requests/request_wiring.h"
#include "net/transport/client_list.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_types.h"
#include "net/transport/request_side.h"
#include "usb/binding/bind_queue.h"
#include "usb/binding/binding.h"
#include "usb/binding/client_port.h"
#include "usb/devices/device_record.h"
#include "usb/devices/nicknames.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace devserver;
using nettest::message;

namespace {

// Five distinct nonzero values, so that a reply which echoes the request's tags can be told from
// one that carries zero tags. The use-time reply echoes them; the password and ignored-devices
// replies do not.
const Tags TAGS{1, 2, 3, 4, 5};

// Adds no terminating NUL, so the payload is exactly as long as the text. Where a NUL matters, the
// test puts it in itself.
Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Takes a password through the clientPort table, as the binding side does. The buffer is filled
// with 'x' first, so a text left without its NUL would come back with a tail of x's. For the same
// reason an empty result when nothing is found shows that the call still ended the buffer. 128
// bytes hold the longest password, 127 characters, and its NUL.
std::string takePassword(uint16_t connectionId, uint32_t address, bool* found = nullptr) {
    char password[128];
    memset(password, 'x', sizeof password);
    bool taken = clientPort.takeDevicePassword(connectionId, address, password);
    if (found) *found = taken;
    return std::string(password, strnlen(password, sizeof password));
}

// One password request and its reply: type 67, the request's address, no tags, no payload.
void sendPassword(TestClient& client, uint32_t address, const Bytes& text) {
    // The callers take the password as soon as this helper returns, so they rely on the text being
    // stored before the reply is sent. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_TRUE(client.sendMessage(message(MSG_DEVICE_PASSWORD, text, TAGS, address)));
    auto reply = client.next(WAIT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, MSG_DEVICE_PASSWORD_REPLY);
    EXPECT_EQ(reply->address, address);
    EXPECT_EQ(reply->tags, Tags{});
    EXPECT_EQ(reply->size, 0u);
}

// Whole seconds on the monotonic clock, which changes to the wall clock do not move. A binding's
// start time is given on this clock, so subtracting 5 makes a binding that has already run for
// five seconds.
uint32_t monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(now.tv_sec);
}

} // namespace

// Passwords are kept per connection and device: the second text for 114 replaces the first, while
// the one for 21 stays beside it until it is taken.
TEST_F(DeviceServer, PasswordsKeepTheLastOnePerDevice) {
    TestClient client;
    uint16_t id = connect(client);
    sendPassword(client, 114, textBytes("first"));
    sendPassword(client, 114, textBytes("second"));
    sendPassword(client, 21, textBytes("other"));

    bool found = false;
    EXPECT_EQ(takePassword(id, 114, &found), "second");
    EXPECT_TRUE(found);
    // Taking uses the entry up.
    EXPECT_EQ(takePassword(id, 114, &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(takePassword(id, 21), "other");
    // The sum is an int, so it is cast back to the 16-bit id. A connection id that is not listed
    // gives an empty text and false, not an error.
    EXPECT_EQ(takePassword(uint16_t(id + 100), 21, &found), "");
    EXPECT_FALSE(found);
}

TEST_F(DeviceServer, PasswordLengthAndEnd) {
    TestClient client;
    uint16_t id = connect(client);
    // 127 characters and the NUL fill the 128-byte buffer of takePassword exactly, the largest
    // case that still fits.
    std::string longest(127, 'p');
    sendPassword(client, 114, textBytes(longest));
    EXPECT_EQ(takePassword(id, 114), longest);

    // A NUL ends the text early.
    sendPassword(client, 114, {'a', 'b', 0, 'c'});
    EXPECT_EQ(takePassword(id, 114), "ab");

    // One byte too many: refused, nothing stored, still answered; the text is never logged.
    sendPassword(client, 114, textBytes("kept"));
    // 127 's' and one 'S' make 128 characters, one over the limit. "kept" is stored just before,
    // so the take below shows that a refused text does not replace the one already held.
    sendPassword(client, 114, textBytes(std::string(127, 's') + "S"));
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Password for device 114 is too long, max 127 chars"));
    EXPECT_EQ(takePassword(id, 114), "kept");
    // Five 's' in a row would turn up if even part of the refused text reached the log, while
    // ordinary words in log lines do not match. The next check does the same for the accepted
    // password.
    EXPECT_EQ(log.text().find("sssss"), std::string::npos);
    EXPECT_EQ(log.text().find(longest), std::string::npos);
}

// One client holds a password for at most MAX_DEVICE_PASSWORDS devices; a further device is
// refused (still answered), while replacing a held one is not.
TEST_F(DeviceServer, PasswordsPerClientAreBounded) {
    TestClient client;
    uint16_t id = connect(client);
    // Fills the client's list with addresses 1 to 64. Each text names its address, "p1" to "p64",
    // so a later take also shows that it got the right entry.
    for (uint32_t address = 1; address <= MAX_DEVICE_PASSWORDS; ++address)
        sendPassword(client, address, textBytes("p" + std::to_string(address)));
    sendPassword(client, 1000, textBytes("one too many"));
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error, connection " + std::to_string(id) +
                                               " already holds 64 device passwords; the one for "
                                               "device 1000 is refused"));
    // The list is full here, but 7 already has an entry, so this store needs no new one and must
    // succeed.
    sendPassword(client, 7, textBytes("replaced"));
    bool found = true;
    EXPECT_EQ(takePassword(id, 1000, &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(takePassword(id, 7), "replaced");
    // With 7 and 64 taken, 62 of the 64 entries are in use, so the store for device 1000 that was
    // refused above now fits.
    EXPECT_EQ(takePassword(id, 64), "p64");
    // Taking one makes room for another device.
    sendPassword(client, 1000, textBytes("now room"));
    EXPECT_EQ(takePassword(id, 1000), "now room");
}

// The second client asks for the same device and gets nothing, so a password cannot cross over to
// another connection.
TEST_F(DeviceServer, PasswordsGoWithTheirClient) {
    TestClient first, second;
    uint16_t firstId = connect(first);
    uint16_t secondId = connect(second);
    sendPassword(first, 114, textBytes("mine"));
    EXPECT_EQ(takePassword(secondId, 114), "");
    // Called straight from the test thread. The take that follows expects the client's passwords
    // to be gone by the time this returns.
    removeConnection(firstId, "test");
    bool found = true;
    EXPECT_EQ(takePassword(firstId, 114, &found), "");
    EXPECT_FALSE(found);
}

TEST_F(DeviceServer, UseTimeOfABoundDevice) {
    TestClient client;
    uint16_t id = connect(client);
    // The binding is added by hand, so no bind thread is needed, and its start lies five seconds
    // back so that the expected time cannot be mistaken for zero.
    addBinding(id, 114, monotonicSeconds() - 5);
    ASSERT_TRUE(client.sendMessage(message(MSG_DEVICE_USE_TIME, {}, TAGS, 114)));
    auto reply = client.next(WAIT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, MSG_DEVICE_USE_TIME_REPLY);
    EXPECT_EQ(reply->tags, TAGS);
    EXPECT_EQ(reply->address, 114u);
    ASSERT_EQ(reply->size, 8u);
    // The payload is one 64-bit count of seconds. The lower bound is the five seconds the start
    // was moved back; the upper one leaves room for the time the reply may take.
    int64_t seconds = int64_t(getU64(reply->payload.data()));
    EXPECT_GE(seconds, 5);
    EXPECT_LT(seconds, 5 + int64_t(WAIT));

    // Nobody uses 21: no answer at all.
    ASSERT_TRUE(client.sendMessage(message(MSG_DEVICE_USE_TIME, {}, TAGS, 21)));
    expectNothingMore(client);
}

// No bind thread runs in this test, so the requests stay in the queue where they can be looked at,
// and the client gets no reply to either.
TEST_F(DeviceServer, UseAndStopOnlyQueueBindRequests) {
    TestClient client;
    uint16_t id = connect(client);
    ASSERT_TRUE(client.sendMessage(message(MSG_USE_DEVICE, {}, TAGS, 114)));
    // The queued request must name device 21, the message's address; the four payload bytes have
    // no part in it.
    ASSERT_TRUE(client.sendMessage(message(MSG_STOP_USING_DEVICE, Bytes(4, 9), TAGS, 21)));
    expectNothingMore(client);

    std::vector<BindRequest> queued;
    {
        // The receive side adds to this queue from another thread, so it is walked under its
        // mutex. The entries are copied out, which lets the checks below run without the lock.
        MutexLock lock(bindQueue->mutex);
        listForEachLocked(bindQueue,
                          [&](const BindRequest* request) { queued.push_back(*request); });
    }
    // Order counts: the use request was sent first and must be queued first, with `use` 1, and the
    // stop request follows with `use` 0.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].connectionId, id);
    EXPECT_EQ(queued[0].deviceAddress, 114u);
    EXPECT_EQ(queued[0].use, 1);
    EXPECT_EQ(queued[1].connectionId, id);
    EXPECT_EQ(queued[1].deviceAddress, 21u);
    EXPECT_EQ(queued[1].use, 0);
}

// Takes two devices through the whole path: a request, a bind by the bind thread, the use time,
// and the release when the connection is removed.
TEST_F(DeviceServer, UseTimeStopAndRemovalWithTheBindThread) {
    addTwoDevices();
    startBindThread();
    TestClient client;
    uint16_t id = connect(client);

    ASSERT_TRUE(client.sendMessage(message(MSG_USE_DEVICE, {}, TAGS, 114)));
    auto reply = client.next(WAIT);
    // Device announcements may reach this client before the reply it waits for, so they are
    // skipped. A timeout gives an empty result, which ends the loop and fails the ASSERT after it.
    while (reply && reply->type == MSG_DEVICE_INFO)
        reply = client.next(WAIT);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, MSG_USE_DEVICE_REPLY);
    EXPECT_EQ(getI32(reply->payload.data()), BIND_OK);
    // An ASSERT, because the use-time request below is answered only for a device that is bound.
    ASSERT_EQ(deviceHolder(114), id);

    ASSERT_TRUE(client.sendMessage(message(MSG_DEVICE_USE_TIME, {}, TAGS, 114)));
    reply = client.next(WAIT);
    while (reply && reply->type == MSG_DEVICE_INFO)
        reply = client.next(WAIT);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, MSG_DEVICE_USE_TIME_REPLY);
    // The bind happened moments ago, so 0 is a valid answer here, unlike in the test with the
    // shifted start.
    int64_t seconds = int64_t(getU64(reply->payload.data()));
    EXPECT_GE(seconds, 0);
    EXPECT_LT(seconds, int64_t(WAIT));

    // A second device, then the connection goes: both bindings are released.
    ASSERT_TRUE(client.sendMessage(message(MSG_USE_DEVICE, {}, TAGS, 21)));
    reply = client.next(WAIT);
    while (reply && reply->type == MSG_DEVICE_INFO)
        reply = client.next(WAIT);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, MSG_USE_DEVICE_REPLY);
    EXPECT_EQ(bindingIds().size(), 2u);
    // The checks below run at once, so both releases must be finished when this returns. A holder
    // of 0 means that no connection has the device.
    removeConnection(id, "test");
    EXPECT_TRUE(bindingIds().empty());
    EXPECT_EQ(deviceHolder(114), 0);
    EXPECT_EQ(deviceHolder(21), 0);
    EXPECT_EQ(world->device(114)->state, DEVICE_AVAILABLE);
    EXPECT_TRUE(log.hasLine("LOG_INFO   ", "Device 114 [046d:c31c] UNBOUND from connection " +
                                               std::to_string(id)));
}

TEST_F(DeviceServer, RemovalReleasesOnlyTheConnectionsBindings) {
    addTwoDevices();
    TestClient leaving, staying;
    uint16_t leavingId = connect(leaving);
    uint16_t stayingId = connect(staying);
    addBinding(leavingId, 114);
    // Added between the two bindings of the leaving client, so the release has to pick by
    // connection and not by position in the list.
    uint16_t kept = addBinding(stayingId, 33);
    addBinding(leavingId, 21);
    removeConnection(leavingId, "test");
    EXPECT_EQ(bindingIds(), std::vector<uint16_t>{kept});

    // The remaining client is told that the released devices are available.
    const Tags marker{0xabcd, 0, 0, 0, 0};
    // The echo reply marks the end of what was queued for this client: announcements sent before
    // it arrive first, so the loop need not wait for a timeout to know that it has them all.
    ASSERT_TRUE(staying.sendMessage(message(MSG_ECHO, {}, marker)));
    std::vector<uint32_t> available;
    for (auto r = staying.next(WAIT); r && r->type != MSG_ECHO_REPLY; r = staying.next(WAIT)) {
        ASSERT_EQ(r->type, MSG_DEVICE_INFO);
        // In a device info payload the device's address starts at byte 132 and its state is byte
        // 136.
        EXPECT_EQ(r->payload[136], DEVICE_AVAILABLE);
        available.push_back(getU32(r->payload.data() + 132));
    }
    EXPECT_EQ(available, (std::vector<uint32_t>{114, 21}));
}

TEST_F(DeviceServer, CopyClientGivesTheListedClientsFields) {
    TestClient client;
    uint16_t id = connect(client);
    ClientSnapshot snapshot{};
    ASSERT_TRUE(clientPort.copyClient(id, &snapshot));
    {
        // The client found is read in place in the list, so the lock is held until the comparison
        // is done; otherwise the client could be removed in between.
        MutexLock lock(clientList->mutex);
        EXPECT_EQ(memcmp(snapshot.connectionUuid, findClientLocked(id)->connectionUuid, 16), 0);
    }
    ASSERT_EQ(snapshot.peerAddress.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(snapshot.peerAddress).sin_addr.s_addr,
              htonl(INADDR_LOOPBACK));
    EXPECT_EQ(std::string(snapshot.clientIdText), "");
    ClientSnapshot untouched{};
    // A marker that a write to the text would destroy. A failed copy must leave the caller's
    // snapshot as it was.
    untouched.clientIdText[0] = 'u';
    EXPECT_FALSE(clientPort.copyClient(uint16_t(id + 100), &untouched));
    EXPECT_EQ(untouched.clientIdText[0], 'u');
}

// The IgnoredDevices setting wins over the platform's own list: PLATFORM_SYNOLOGY gives
// "f400/f400" until the setting says "1234/5678". The PLATFORM_LINUX row gets the same list as
// PLATFORM_RASPBERRY_PI, with a serial unlike that of the other rows.
TEST_F(DeviceServer, IgnoredDevicesByPlatform) {
    struct Case {
        uint32_t platform;
        const char* serial;
        const char* setting; // null: unset
        std::string expected;
    } cases[] = {
        {PLATFORM_SYNOLOGY, "0011aa", nullptr, "f400/f400"},
        {PLATFORM_QNAP, "0011aa", nullptr, "1005/b155"},
        {PLATFORM_RASPBERRY_PI, "0011aa", nullptr, "424/ec00,424/7800"},
        {PLATFORM_LINUX, "b827eb001122", nullptr, "424/ec00,424/7800"},
        {PLATFORM_DESKTOP, "0011aa", nullptr, ""},
        {PLATFORM_SYNOLOGY, "0011aa", "1234/5678", "1234/5678"},
        {PLATFORM_DESKTOP, "0011aa", "", ""},
    };
    // Platform id and serial are shared by the whole process, so they are saved here and put back
    // after the loop for the tests that run later.
    uint32_t savedPlatform = platformInfo.platformId;
    std::string savedSerial = serverSerial;
    TestClient client;
    connect(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected + " on platform " + std::to_string(c.platform));
        platformInfo.platformId = c.platform;
        copyText(serverSerial, c.serial);
        // An unset row removes the property instead of leaving it alone, since a value set earlier
        // would hide the platform's list.
        if (c.setting)
            setProperty("IgnoredDevices", c.setting);
        else
            removeProperty("IgnoredDevices");
        ASSERT_TRUE(client.sendMessage(message(MSG_GET_IGNORED_DEVICES, {}, TAGS, 5)));
        auto reply = client.next(WAIT);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, MSG_IGNORED_DEVICES);
        EXPECT_EQ(reply->tags, Tags{});
        EXPECT_EQ(reply->address, 0u);
        // The NUL is part of the payload: "1005/b155" has 9 characters and arrives as 10 bytes,
        // and an empty list as a single zero byte.
        ASSERT_EQ(reply->size, c.expected.size() + 1);
        Bytes expected = textBytes(c.expected);
        expected.push_back(0);
        EXPECT_EQ(reply->payload, expected);
    }
    platformInfo.platformId = savedPlatform;
    copyText(serverSerial, savedSerial.c_str());
}

TEST_F(DeviceServer, ListDevicesEchoesTheRequestPerDevice) {
    TestClient client;
    connect(client);
    // None listed: nothing.
    ASSERT_TRUE(client.sendMessage(message(MSG_LIST_DEVICES, {}, {7, 0, 0, 0, 0}, 0)));
    expectNothingMore(client);

    addTwoDevices();
    // The replies must come in the order in which the devices are listed, one per device.
    std::vector<uint32_t> order = world->addresses();
    // A new client that connects after the devices were added, so that what it reads are the
    // answers to its own request.
    TestClient asking;
    connect(asking);
    ASSERT_TRUE(asking.sendMessage(message(MSG_LIST_DEVICES, {}, {7, 0, 0, 0, 0}, 0)));
    for (uint32_t address : order) {
        auto info = asking.next(WAIT);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->type, MSG_DEVICE_INFO);
        EXPECT_EQ(info->tags, (Tags{7, 0, 0, 0, 0}));
        // The header repeats the request's address, 0; which device a message is about stands only
        // in the payload, at byte 132.
        EXPECT_EQ(info->address, 0u);
        ASSERT_EQ(info->size, 499u);
        EXPECT_EQ(getU32(info->payload.data() + 132), address);
        EXPECT_EQ(info->payload[136], DEVICE_AVAILABLE);
    }
    expectNothingMore(asking);
}

TEST_F(DeviceServer, NicknameChangeRunsOnItsOwnThread) {
    addTwoDevices();
    TestClient client;
    connect(client);
    // The request is 72 bytes: vendor and product in the first four, the device address in the
    // next four, and the name in the remaining 64. The zero fill ends the name.
    Bytes request(72, 0);
    nettest::put32(request, 0, 0xc31c046d); // vendor, then product
    nettest::put32(request, 4, 114);
    memcpy(request.data() + 8, "Desk", 4);
    ASSERT_TRUE(client.sendMessage(message(MSG_CHANGE_NICKNAME, request, TAGS, 114)));

    // Every device is announced again; the keyboard with its new name.
    bool renamed = false;
    // One announcement is expected per listed device, and none may be missing. Their tags are zero
    // although the request carried TAGS, since these are not replies to it.
    for (size_t n = 0; n < world->addresses().size(); ++n) {
        auto info = client.next(WAIT);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->type, MSG_DEVICE_INFO);
        EXPECT_EQ(info->tags, Tags{});
        if (getU32(info->payload.data() + 132) == 114)
            renamed =
                std::string(reinterpret_cast<const char*>(info->payload.data() + 157)) == "Desk";
    }
    EXPECT_TRUE(renamed);
    EXPECT_EQ(nicknameOf(0x046d, 0xc31c, 114, ""), "Desk");
}

TEST_F(DeviceServer, ShutdownWaitsForARenameUnderWay) {
    addTwoDevices();
    // The process id keeps test processes that run side by side from sharing the file. A leftover
    // one is removed, as it would end the wait below before the rename had begun.
    std::string started = ::testing::TempDir() + "rename-started-" + std::to_string(getpid());
    std::filesystem::remove(started);
    // The hook creates the file first and then sleeps for two seconds, so once the file exists the
    // rename is known to be running and not yet finished.
    world->setKey("onChangeNickname", "touch " + started + "; sleep 2; exit 0");
    TestClient client;
    connect(client);
    Bytes request(72, 0);
    nettest::put32(request, 0, 0xc31c046d);
    nettest::put32(request, 4, 114);
    memcpy(request.data() + 8, "Later", 5);
    ASSERT_TRUE(client.sendMessage(message(MSG_CHANGE_NICKNAME, request, TAGS, 114)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(started));

    // Has to wait for the thread that carries out the rename. If it returned at once, the hook
    // would still be asleep and the new name could not be relied on below.
    removeAllClients("server shutdown");
    EXPECT_EQ(nicknameOf(0x046d, 0xc31c, 114, ""), "Later");
    std::filesystem::remove(started);
}

TEST(ClientPortInstall, RequestWiringInstallsAndTakesBackTheTables) {
    // This test has no fixture, so it creates the client list itself. The list must exist before
    // copyClient looks for a client, and it is destroyed only after the wiring is removed.
    createClientList();
    installRequestWiring();
    EXPECT_EQ(requestSide.dispatchMessage, &dispatchMessage);
    EXPECT_EQ(requestSide.waitForHandedOffRequests, &waitForNicknameThreads);
    EXPECT_EQ(clientPort.queueMessage, &queueMessage);
    EXPECT_EQ(clientPort.broadcastMessage, &broadcastMessage);
    EXPECT_EQ(clientPort.makeDeviceInfo, &makeDeviceInfo);
    EXPECT_EQ(clientPort.makeDescriptorMessage, &makeDescriptorMessage);
    EXPECT_EQ(clientPort.makeDeviceUnbound, &makeDeviceUnbound);
    EXPECT_EQ(clientPort.makeTextNotice, &makeTextNotice);
    EXPECT_EQ(clientPort.takeDevicePassword, &takeDevicePassword);
    ClientSnapshot snapshot{};
    EXPECT_FALSE(clientPort.copyClient(1, &snapshot));
    removeRequestWiring();
    destroyClientList();
    // After removal this entry can still be called and returns null, so a late caller does not
    // jump through a null pointer.
    EXPECT_EQ(clientPort.makeDeviceInfo(nullptr, nullptr), nullptr);
    EXPECT_NE(requestSide.dispatchMessage, &dispatchMessage);
}

// The receive thread stores while the bind thread takes: both go through the client list and
// the client's password list in that order.
class DevicePasswordThreads : public DeviceServer {};

TEST_F(DevicePasswordThreads, StoringAndTakingMeet) {
    TestClient client;
    uint16_t id = connect(client);
    std::atomic<bool> done{false};
    // Filled by the taker thread and, once that has been joined, by the test thread, so it needs
    // no lock.
    std::vector<std::string> taken;
    std::thread taker([&] {
        while (!done) {
            bool found = false;
            std::string text = takePassword(id, 114, &found);
            if (found) taken.push_back(text);
        }
    });
    constexpr int COUNT = 200;
    // All 200 requests go out before a reply is read, so stores keep arriving while the taker
    // polls.
    for (int i = 0; i < COUNT; ++i)
        ASSERT_TRUE(client.sendMessage(
            message(MSG_DEVICE_PASSWORD, textBytes("pw" + std::to_string(i)), TAGS, 114)));
    for (int i = 0; i < COUNT; ++i) {
        auto reply = client.next(WAIT);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->type, MSG_DEVICE_PASSWORD_REPLY);
    }
    // All the replies are in by now, so no store is still to come when the taker stops.
    done = true;
    taker.join();
    bool found = false;
    // Picks up the last text if the taker stopped before seeing it, so at least one text is taken
    // however the threads are scheduled.
    std::string last = takePassword(id, 114, &found);
    if (found) taken.push_back(last);
    ASSERT_FALSE(taken.empty());
    // Each stored text is taken at most once, whole, in the order it was stored.
    EXPECT_LE(taken.size(), size_t(COUNT));
    // Starts below 0 so that "pw0" counts. Gaps are fine, since a store replaces a text not yet
    // taken: 0, 3, 199 passes, while 3, 3 or 3, 2 fails.
    int previous = -1;
    for (const std::string& text : taken) {
        ASSERT_EQ(text.rfind("pw", 0), 0u) << text;
        int number = std::stoi(text.substr(2));
        EXPECT_GT(number, previous);
        previous = number;
    }
}
