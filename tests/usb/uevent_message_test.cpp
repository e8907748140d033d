/*
 * Checks how parseUeventMessage turns one device event, in the kernel's or udev's layout, into a
 * path and an add flag, or into nothing when the event is to be ignored. Two builders fill zeroed,
 * full-size buffers in the two layouts, and a table passes them to the parser with the mode flag.
 * The parser gets a pointer and no length, so a message has to carry its own end.
 */
#include "usb/discovery/uevent_monitor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// NUL-separated texts as the kernel sends them.
std::vector<char> kernelMessage(const std::vector<std::string>& texts) {
    std::vector<char> message(UEVENT_MESSAGE_SIZE, '\0');
    size_t at = 0;
    for (const std::string& text : texts) {
        // Clips the text so that the last byte stays NUL. The break below matters too: without it
        // `at` could pass UEVENT_MESSAGE_SIZE - 1 and this unsigned subtraction would wrap.
        size_t n = std::min(text.size(), UEVENT_MESSAGE_SIZE - 1 - at);
        memcpy(message.data() + at, text.data(), n);
        at += n + 1;
        if (at >= UEVENT_MESSAGE_SIZE - 1) break;
    }
    message[UEVENT_MESSAGE_SIZE - 1] = '\0';
    return message;
}

// udev's monitor header ("libudev", magic, header size, property offset and length) and the
// properties behind it.
std::vector<char> udevMessage(const std::vector<std::string>& properties,
                              uint32_t magic = 0xfeedcafe, uint32_t offset = 40) {
    std::vector<char> message(UEVENT_MESSAGE_SIZE, '\0');
    memcpy(message.data(), "libudev", 8);
    // Only the magic is in network byte order; the other header fields are in the host's.
    uint32_t networkMagic = htonl(magic);
    memcpy(message.data() + 8, &networkMagic, 4);
    uint32_t headerSize = 40;
    memcpy(message.data() + 12, &headerSize, 4);
    memcpy(message.data() + 16, &offset, 4);
    size_t at = offset;
    for (const std::string& property : properties) {
        // A property that doesn't fit with its NUL is dropped along with those behind it, so even
        // an offset near the buffer's end causes no write past it.
        if (at + property.size() + 1 >= UEVENT_MESSAGE_SIZE) break;
        memcpy(message.data() + at, property.data(), property.size());
        at += property.size() + 1;
    }
    uint32_t length = static_cast<uint32_t>(at - offset);
    memcpy(message.data() + 20, &length, 4);
    return message;
}

const char device[] = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";

// An empty `path` means that the message must be ignored; `isAdd` is then not compared.
struct ParseCase {
    const char* title;
    std::vector<char> message;
    bool udev;
    std::optional<std::string> path;
    bool isAdd;
};

TEST(UeventMessage, Parse) {
    std::string add = std::string("add@") + device;
    std::string remove = std::string("remove@") + device;
    std::string devpath = std::string("DEVPATH=") + device;
    // "kernel remove" has no DEVPATH, so its path must come from the text after the @. In udev
    // mode the action has to be first and the path second, and the path is found by position:
    // XXXXXXX= is as long as DEVPATH=, so the value starts at the same place.
    std::vector<ParseCase> cases = {
        {"kernel add", kernelMessage({add, "ACTION=add", devpath, "SUBSYSTEM=usb"}), false, device,
         true},
        {"kernel remove", kernelMessage({remove, "ACTION=remove"}), false, device, false},
        {"kernel bind", kernelMessage({std::string("bind@") + device}), false, std::nullopt, false},
        {"kernel change", kernelMessage({std::string("change@") + device}), false, std::nullopt,
         false},
        {"kernel interface", kernelMessage({add + "/1-1:1.0"}), false, std::nullopt, false},
        {"kernel new root hub", kernelMessage({"add@/devices/pci0000:00/0000:00:14.0/usb3"}), false,
         std::nullopt, false},
        {"kernel network device", kernelMessage({"add@/devices/virtual/net/br0"}), false,
         std::nullopt, false},
        {"kernel message in udev mode", kernelMessage({add}), true, std::nullopt, false},
        {"udev add", udevMessage({"ACTION=add", devpath, "SUBSYSTEM=usb"}), true, device, true},
        {"udev remove", udevMessage({"ACTION=remove", devpath}), true, device, false},
        {"udev path key not compared",
         udevMessage({"ACTION=add", std::string("XXXXXXX=") + device}), true, device, true},
        {"udev change", udevMessage({"ACTION=change", devpath}), true, std::nullopt, false},
        {"udev action not first", udevMessage({devpath, "ACTION=add"}), true, std::nullopt, false},
        {"udev interface", udevMessage({"ACTION=add", devpath + "/1-1:1.0"}), true, std::nullopt,
         false},
        {"udev wrong magic", udevMessage({"ACTION=add", devpath}, 0xcafefeed), true, std::nullopt,
         false},
        {"udev offset past the buffer", udevMessage({"ACTION=add", devpath}, 0xfeedcafe, 481), true,
         std::nullopt, false},
        {"udev offset at the limit", udevMessage({"ACTION=add", "DEVPATH=/1-1"}, 0xfeedcafe, 480),
         true, "/1-1", true},
        {"udev empty property block", udevMessage({}), true, std::nullopt, false},
        {"udev message in kernel mode", udevMessage({"ACTION=add", devpath}), false, std::nullopt,
         false},
        {"udev path cut short", udevMessage({"ACTION=add", "DEVPATH"}), true, std::nullopt, false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.title);
        std::optional<UeventAction> action = parseUeventMessage(c.message.data(), c.udev);
        ASSERT_EQ(action.has_value(), c.path.has_value());
        if (!action) continue;
        EXPECT_EQ(action->path, *c.path);
        EXPECT_EQ(action->isAdd, c.isAdd);
    }
}

// A datagram longer than the buffer is cut, and the text stays terminated inside it.
TEST(UeventMessage, LongPathIsCut) {
    std::string path = std::string(device) + "/" + std::string(600, '1');
    std::vector<char> message = kernelMessage({"add@" + path});
    std::optional<UeventAction> action = parseUeventMessage(message.data(), false);
    ASSERT_TRUE(action);
    // `add@` takes 4 of the UEVENT_MESSAGE_SIZE - 1 characters that fit, and the path gets the
    // rest. Its shortened last component is still a run of 1s, which passes as a device name.
    EXPECT_EQ(action->path, path.substr(0, UEVENT_MESSAGE_SIZE - 1 - 4));
}

} // namespace
