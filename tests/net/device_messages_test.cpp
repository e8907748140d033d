/*
 * Builds device messages from known inputs and checks the bytes at fixed payload offsets, so a
 * field that moves, grows or loses its terminator fails a test. The fixture fills one sample
 * device and a fresh nickname list before a test; the test then changes fields, calls info() and
 * reads the result through textAt(), zeroAt() or the integer getters. Messages made through info()
 * are freed by the fixture, while those from the other two builders are freed in the test itself.
 * The nickname list, netSettings and serverSerial are globals, so they are put back afterwards.
 */
#include "captured_log.h"

#include "core/byte_order.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "net/requests/device_messages.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/net_settings.h"
#include "usb/devices/device_record.h"
#include "usb/devices/nicknames.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Device descriptor (2 configurations), configuration header (3 interfaces), then `rest`.
Bytes descriptorsWith(const Bytes& rest) {
    // The device descriptor takes bytes 0 to 17 and the configuration header 18 to 26, so `rest`
    // starts at 27 and must fit in what remains. The configuration's total length at bytes 20 and
    // 21 stays zero, so the expected results must not depend on it.
    Bytes d(DEVICE_DESCRIPTORS_SIZE, 0);
    d[0] = 18;
    d[1] = 1;
    d[17] = 2;
    d[18] = 9;
    d[19] = 2;
    d[22] = 3;
    std::copy(rest.begin(), rest.end(), d.begin() + 27);
    return d;
}

const Bytes INTERFACE = {9, 4, 0, 0, 1, 0x0e, 0x01, 0x02, 0};
// Its class bytes are 0x0e, 0x03, 0x00 against 0x0e, 0x01, 0x02 in INTERFACE, so a reader that
// takes the wrong descriptor gives a visibly different triple.
const Bytes ASSOCIATION = {8, 11, 0, 2, 0x0e, 0x03, 0x00, 0};

// Without a terminator inside the field this returns all `size` characters, so expecting 63
// characters from a 64-byte field also proves that the terminator is there.
std::string textAt(const uint8_t* message, size_t offset, size_t size) {
    const auto* text = reinterpret_cast<const char*>(messagePayload(message) + offset);
    return std::string(text, strnlen(text, size));
}

bool zeroAt(const uint8_t* message, size_t offset, size_t size) {
    const uint8_t* p = messagePayload(message) + offset;
    for (size_t i = 0; i < size; ++i)
        if (p[i]) return false;
    return true;
}

sockaddr_storage ipv4(const char* text) {
    sockaddr_storage storage{};
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return storage;
}

sockaddr_storage ipv6(const char* text) {
    sockaddr_storage storage{};
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return storage;
}

class DeviceMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        createNicknameList();
        // `fields` only points into this vector. A test that assigns new descriptors must set
        // fields.descriptors again, as the assignment may move the buffer.
        descriptors = descriptorsWith(INTERFACE);
        fields = DeviceInfoFields{};
        fields.address = 114;
        fields.vendorId = 0x046d;
        fields.productId = 0xc31c;
        fields.state = DEVICE_IN_USE;
        fields.manufacturer = "Logitech";
        fields.product = "USB Keyboard";
        fields.serial = "KB-0001";
        fields.descriptors = descriptors.data();
    }
    void TearDown() override {
        destroyNicknameList();
        netSettings.hideClientInfo = false;
    }

    // Entries are appended, so the order of calls is the order in which the lookup meets them.
    void addNickname(uint32_t vendorId, uint32_t productId, uint32_t address, const char* serial,
                     const char* nickname) {
        auto* entry = new NicknameEntry{vendorId, productId, address, {}, {}};
        copyText(entry->serial, serial);
        copyText(entry->nicknameText, nickname);
        listAppend(nicknameList, entry);
    }

    // Keeps the message until the fixture is destroyed, so a test may hold payload pointers from a
    // nested call. Without a request the header tags and address are expected to be zero.
    uint8_t* info(const uint8_t* request = nullptr) {
        uint8_t* message = makeDeviceInfo(&fields, request);
        built.push_back(message);
        return message;
    }

    // Runs even when a failed ASSERT leaves the test body early, so the messages are still freed.
    ~DeviceMessages() override {
        for (uint8_t* message : built)
            freeMessage(message);
    }

    Bytes descriptors;
    DeviceInfoFields fields;
    std::vector<uint8_t*> built;
    CapturedLog log;
};

TEST_F(DeviceMessages, DeviceInfoLayout) {
    const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sockaddr_storage peer = ipv4("192.168.7.9");
    fields.connectionUuid = uuid;
    fields.peerAddress = &peer;
    fields.userName = "alice";
    fields.clientText2 = "laptop";
    // Address 0 and an empty serial do not rule the entry out: vendor and product alone match.
    addNickname(0x046d, 0xc31c, 0, "", "Front desk");

    uint8_t* m = info();
    ASSERT_TRUE(m);
    EXPECT_EQ(messageType(m), MSG_DEVICE_INFO);
    // The last field is the single byte at 498, which gives 499 bytes in all.
    EXPECT_EQ(messageSize(m), 499u);
    EXPECT_EQ(messageAddress(m), 0u);
    for (unsigned word = 0; word < 5; ++word)
        EXPECT_EQ(messageTag(m, word), 0u);
    EXPECT_EQ(getU32(m + MESSAGE_RESERVED_OFFSET), 0u);
    const uint8_t* p = messagePayload(m);
    EXPECT_EQ(getU16(p + 0), 0x046d);
    EXPECT_EQ(getU16(p + 2), 0xc31c);
    EXPECT_EQ(textAt(m, 4, 64), "Logitech");
    EXPECT_EQ(textAt(m, 68, 64), "USB Keyboard");
    EXPECT_EQ(getU32(p + 132), 114u);
    EXPECT_EQ(p[136], DEVICE_IN_USE);
    EXPECT_EQ(memcmp(p + 137, uuid, 16), 0);
    EXPECT_EQ(Bytes(p + 153, p + 157), (Bytes{192, 168, 7, 9}));
    EXPECT_EQ(textAt(m, 157, 64), "Front desk");
    EXPECT_EQ(p[221], 2);
    EXPECT_EQ(p[222], 3);
    EXPECT_EQ(Bytes(p + 223, p + 226), (Bytes{0x0e, 0x01, 0x02}));
    EXPECT_EQ(textAt(m, 226, 64), "alice");
    EXPECT_TRUE(zeroAt(m, 290, 16));
    EXPECT_EQ(textAt(m, 306, 128), "KB-0001");
    EXPECT_EQ(textAt(m, 434, 64), "laptop");
    EXPECT_EQ(p[498], 0);
}

TEST_F(DeviceMessages, DeviceInfoWithoutUserAndAsAnswer) {
    uint8_t request[MESSAGE_HEADER_SIZE] = {};
    setMessageType(request, MSG_LIST_DEVICES);
    // Tags 7 to 11 all differ, so words copied in the wrong order would show.
    for (unsigned word = 0; word < 5; ++word)
        setMessageTag(request, word, 7 + word);
    setMessageAddress(request, 3);
    // The user fields travel as given; the setting only as the last byte.
    netSettings.hideClientInfo = true;
    uint8_t* m = info(request);
    ASSERT_TRUE(m);
    for (unsigned word = 0; word < 5; ++word)
        EXPECT_EQ(messageTag(m, word), 7 + word);
    // The header address comes from the request, while the device's own address, 114, stays in the
    // payload.
    EXPECT_EQ(messageAddress(m), 3u);
    EXPECT_EQ(getU32(messagePayload(m) + 132), 114u);
    EXPECT_TRUE(zeroAt(m, 137, 20)); // uuid and IPv4
    EXPECT_EQ(textAt(m, 157, 64), "");
    EXPECT_TRUE(zeroAt(m, 226, 80)); // user name and IPv6
    EXPECT_TRUE(zeroAt(m, 434, 64));
    EXPECT_EQ(messagePayload(m)[498], 1);
}

TEST_F(DeviceMessages, DeviceInfoCutsTexts) {
    // Each text is longer than its field. A 64-byte field keeps 63 characters and a 128-byte field
    // 127, leaving one byte for the terminator.
    std::string manufacturer(100, 'm'), product(200, 'p'), serial(200, 's'), user(100, 'u');
    fields.manufacturer = manufacturer.c_str();
    fields.product = product.c_str();
    fields.serial = serial.c_str();
    fields.userName = user.c_str();
    fields.clientText2 = user.c_str();
    uint8_t* m = info();
    EXPECT_EQ(textAt(m, 4, 64), manufacturer.substr(0, 63));
    EXPECT_EQ(textAt(m, 68, 64), product.substr(0, 63));
    EXPECT_EQ(textAt(m, 306, 128), serial.substr(0, 127));
    EXPECT_EQ(textAt(m, 226, 64), user.substr(0, 63));
    EXPECT_EQ(textAt(m, 434, 64), user.substr(0, 63));
}

TEST_F(DeviceMessages, DeviceInfoUserAddressForms) {
    struct Case {
        sockaddr_storage peer;
        Bytes ipv4;
        Bytes ipv6;
    } cases[] = {
        {ipv4("10.1.2.3"), {10, 1, 2, 3}, Bytes(16, 0)},
        {ipv6("::ffff:10.1.2.3"), {10, 1, 2, 3}, Bytes(16, 0)},
        {ipv6("fe80::1"), Bytes(4, 0), {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // Only the mapped form counts as IPv4: a compatible address stays IPv6.
        {ipv6("::10.1.2.3"), Bytes(4, 0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        fields.peerAddress = &c.peer;
        const uint8_t* p = messagePayload(info());
        EXPECT_EQ(Bytes(p + 153, p + 157), c.ipv4);
        EXPECT_EQ(Bytes(p + 290, p + 306), c.ipv6);
    }
}

TEST_F(DeviceMessages, DeviceInfoTakesTheFirstMatchingNickname) {
    addNickname(0xffff, 0xffff, 114, "", "At the port");
    addNickname(0, 0, 0, "KB-0001", "By serial");
    // Both entries match, one by address and one by serial, so list order decides rather than the
    // kind of match.
    EXPECT_EQ(textAt(info(), 157, 64), "At the port");

    destroyNicknameList();
    createNicknameList();
    addNickname(0, 0, 0, "KB-0001", "By serial");
    addNickname(0xffff, 0xffff, 114, "", "At the port");
    addNickname(0x046d, 0xc31c, 0, "", std::string(80, 'n').c_str());
    EXPECT_EQ(textAt(info(), 157, 64), "By serial");
    // Now the first entry's serial and the second's address no longer match. The second entry and
    // the device both have an empty serial, which must not count as equal, so the third wins by
    // vendor and product, cut to 63 characters.
    fields.serial = "";
    fields.address = 5;
    EXPECT_EQ(textAt(info(), 157, 64), std::string(63, 'n'));
}

TEST_F(DeviceMessages, DeviceInfoWalksToTheFirstInterface) {
    // The association fills bytes 27 to 34, so its length of 8 leads the walk to the interface at
    // 35.
    Bytes rest = ASSOCIATION;
    rest.insert(rest.end(), INTERFACE.begin(), INTERFACE.end());
    descriptors = descriptorsWith(rest);
    fields.descriptors = descriptors.data();
    const uint8_t* p = messagePayload(info());
    EXPECT_EQ(Bytes(p + 223, p + 226), (Bytes{0x0e, 0x01, 0x02}));
    EXPECT_FALSE(log.text().find("Empty descriptor") != std::string::npos);
}

TEST_F(DeviceMessages, DeviceInfoStopsAtAnEmptyDescriptor) {
    Bytes rest = ASSOCIATION;
    // This zero lands at byte 35. A walk that adds the length would stay there forever, so it has
    // to stop, and the interface at 36 is not reached.
    rest.push_back(0); // a zero length before the interface
    rest.insert(rest.end(), INTERFACE.begin(), INTERFACE.end());
    descriptors = descriptorsWith(rest);
    fields.descriptors = descriptors.data();
    uint8_t* m = info();
    ASSERT_TRUE(m);
    EXPECT_TRUE(zeroAt(m, 223, 3));
    // The configuration count is read from a fixed place, so it survives the broken walk.
    EXPECT_EQ(messagePayload(m)[221], 2);
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Empty descriptor for device at address 114!"));
}

TEST_F(DeviceMessages, DeviceInfoWithoutInterfaceOrDescriptors) {
    // Descriptors that fill the whole block without an interface end at its end.
    Bytes filler(DEVICE_DESCRIPTORS_SIZE, 0);
    // Two-byte descriptors of type 5 run to the end of the block. If one odd byte were left over,
    // the index choice keeps the write inside the vector and that byte becomes 5.
    for (size_t at = 27; at < filler.size(); at += 2) {
        filler[at] = 2;
        filler[at + 1 < filler.size() ? at + 1 : at] = 5;
    }
    filler[17] = 1;
    fields.descriptors = filler.data();
    EXPECT_TRUE(zeroAt(info(), 223, 3));
    EXPECT_FALSE(log.text().find("Empty descriptor") != std::string::npos);

    fields.descriptors = nullptr;
    uint8_t* m = info();
    // Without descriptors both counts and the three class bytes are zero, five bytes from 221.
    EXPECT_TRUE(zeroAt(m, 221, 5));
}

TEST_F(DeviceMessages, DescriptorMessageLayout) {
    std::string saved = serverSerial;
    std::string product(200, 'p'), serial(200, 's'), server(100, 'v');
    copyText(serverSerial, server.c_str());
    Bytes raw(DEVICE_DESCRIPTORS_SIZE);
    // The pattern repeats only after 256 bytes, since 7 is odd, so a block copied with a small
    // shift does not compare equal.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint8_t(i * 7 + 1);
    uint8_t* m =
        makeDescriptorMessage(114, SPEED_HIGH, raw.data(), serial.c_str(), product.c_str(), -7);
    // Restored before the first ASSERT, so a failure cannot leave the long serial in the global
    // for later tests.
    copyText(serverSerial, saved.c_str());
    ASSERT_TRUE(m);
    EXPECT_EQ(messageType(m), MSG_USE_DEVICE_REPLY);
    EXPECT_EQ(messageSize(m), 65878u);
    EXPECT_EQ(messageAddress(m), 114u);
    for (unsigned word = 0; word < 5; ++word)
        EXPECT_EQ(messageTag(m, word), 0u);
    const uint8_t* p = messagePayload(m);
    EXPECT_EQ(getI32(p), -7);
    EXPECT_EQ(p[4], SPEED_HIGH);
    EXPECT_EQ(memcmp(p + 5, raw.data(), raw.size()), 0);
    // The product text stops at 121 characters although its field spans 128 bytes; the serial
    // below uses its field up to 127.
    EXPECT_EQ(textAt(m, 65558, 128), product.substr(0, 121));
    EXPECT_EQ(textAt(m, 65686, 128), serial.substr(0, 127));
    EXPECT_EQ(textAt(m, 65814, 64), server.substr(0, 63));
    freeMessage(m);

    m = makeDescriptorMessage(21, SPEED_SUPER, nullptr, "", "Short", 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(getI32(messagePayload(m)), 1);
    // A null descriptor pointer gives a zeroed block, and the texts after it keep their offsets.
    EXPECT_TRUE(zeroAt(m, 5, DEVICE_DESCRIPTORS_SIZE));
    EXPECT_EQ(textAt(m, 65558, 128), "Short");
    EXPECT_TRUE(zeroAt(m, 65686, 128));
    freeMessage(m);
}

TEST_F(DeviceMessages, DeviceUnbound) {
    for (uint32_t reason : {1u, 2u}) {
        uint8_t* m = makeDeviceUnbound(114, reason);
        ASSERT_TRUE(m);
        EXPECT_EQ(messageType(m), MSG_DEVICE_UNBOUND);
        EXPECT_EQ(messageSize(m), 4u);
        // The device address travels in the header, so the four payload bytes hold only the
        // reason.
        EXPECT_EQ(messageAddress(m), 114u);
        for (unsigned word = 0; word < 5; ++word)
            EXPECT_EQ(messageTag(m, word), 0u);
        EXPECT_EQ(getU32(messagePayload(m)), reason);
        freeMessage(m);
    }
}

} // namespace
