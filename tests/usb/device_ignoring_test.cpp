/*
 * Drives ignoreDevice, unignoreDevice and runOnDeviceIgnore against a simulated set of managed
 * devices and checks the stored IgnoredDevices text, the devices still listed, the messages sent
 * and the lines logged. Tests that run a table mostly build a fresh world per row, set the global
 * platform id and then the stored key, and make the call last, because the default list depends on
 * the platform. An un-ignore starts a rescan, so finishRescan has to run before the result is read
 * and before the world is destroyed. The configuration and the environment outlive a test, which
 * is why the tests undo what they set there.
 */
#include "captured_log.h"
#include "config_file.h"
#include "core/config_store.h"
#include "core/event_command.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/stored_list_bound.h"
#include "core/text.h"
#include "managed_devices_world.h"
#include "usb/devices/device_ignoring.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_removal.h"
#include "usb/discovery/device_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t REQUESTER = 41;

// Opens in binary mode so that line ends compare byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the text as stored, with references such as ${NAME} left unexpanded. The marker "<absent>"
// keeps a missing key apart from a key stored with an empty value, two states the tests expect in
// different cases.
std::string ignored() {
    return getRawProperty("IgnoredDevices", nullptr).value_or("<absent>");
}

bool listed(const ManagedDevicesWorld& w, uint32_t address) {
    std::vector<uint32_t> all = w.world.addresses();
    return std::find(all.begin(), all.end(), address) != all.end();
}

// Ignoring stores IgnoredDevices itself: each case starts and ends without it.
struct NoIgnoredDevices {
    // Declared before the world in each test, so it is destroyed after it, and the key is removed
    // last. The destructor also runs when a failed ASSERT leaves the test early.
    NoIgnoredDevices() { removeProperty("IgnoredDevices"); }
    ~NoIgnoredDevices() { removeProperty("IgnoredDevices"); }
};

// Waits for the rescan that an un-ignore started, then lets the next test start one.
void finishRescan() {
    stopRescans();
    allowRescansForTesting();
}

TEST(DeviceIgnoring, StoredValues) {
    // An entry is vendor/product/serial in hex without leading zeros, and a part left out matches
    // whatever the device has. "46d/c31c/XYZ" does not cover serial ABC, so "46d/c31c/ABC" is
    // appended after a comma. With no key on a Raspberry Pi the edit starts from the default pair,
    // giving "424/ec00,424/7800,403/6001", while a key that is present but empty brings in no
    // default.
    struct Case {
        const char* name;
        uint32_t platform;
        const char* before; // null: the key is absent
        uint16_t vendor, product;
        const char* serial;
        const char* after;
    } cases[] = {
        {"desktop default", PLATFORM_DESKTOP, nullptr, 0x046d, 0xc31c, nullptr, "46d/c31c"},
        {"entry without serial covers", PLATFORM_DESKTOP, "46d/c31c", 0x046d, 0xc31c, "ABC",
         "46d/c31c"},
        {"other serial added", PLATFORM_DESKTOP, "46d/c31c/XYZ", 0x046d, 0xc31c, "ABC",
         "46d/c31c/XYZ,46d/c31c/ABC"},
        {"same serial covers", PLATFORM_DESKTOP, "46d/c31c/ABC", 0x046d, 0xc31c, "ABC",
         "46d/c31c/ABC"},
        {"vendor alone covers", PLATFORM_DESKTOP, "46d", 0x046d, 0xc31c, nullptr, "46d"},
        {"raspberry pi default", PLATFORM_RASPBERRY_PI, nullptr, 0x0403, 0x6001, nullptr,
         "424/ec00,424/7800,403/6001"},
        {"empty value", PLATFORM_RASPBERRY_PI, "", 0x0403, 0x6001, nullptr, "403/6001"},
        {"reference kept", PLATFORM_DESKTOP, "${TL_TEST_IGNORED}", 0x0001, 0x0002, nullptr,
         "${TL_TEST_IGNORED},1/2"},
        {"reference read", PLATFORM_DESKTOP, "${TL_TEST_IGNORED}", 0x046d, 0xc52b, nullptr,
         "${TL_TEST_IGNORED}"},
    };
    // The reference rows depend on this value: 046d:c52b is covered through the expanded
    // reference, so nothing is appended, whereas 0001:0002 is not and is added behind the
    // reference, which stays unexpanded in the stored text.
    setenv("TL_TEST_IGNORED", "46d/c52b", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoIgnoredDevices clean;
        ManagedDevicesWorld w;
        // The platform id is a global that the previous row may have left at another value, so
        // each row sets it anew.
        platformInfo.platformId = c.platform;
        // Tests the pointer, not the text: null leaves the key absent, while "" stores an empty
        // value and so exercises a different path.
        if (c.before) w.world.setKey("IgnoredDevices", c.before);
        ignoreDevice(c.vendor, c.product, c.serial);
        EXPECT_EQ(ignored(), c.after);
    }
    unsetenv("TL_TEST_IGNORED");
}

TEST(DeviceIgnoring, UnignoreValues) {
    // Un-ignoring takes out only an entry equal to the request, serial included: "46d/c31c/ABC"
    // leaves "46d/c31c" in place. Ids compare by value, so "046D/C31C/ABC" finds "46d/c31c/ABC".
    // Taking out the last entry stores an empty value and keeps the key. On the Raspberry Pi the
    // default list is written out without the removed entry, leaving "424/7800".
    struct Case {
        const char* name;
        uint32_t platform;
        const char* before;
        const char* request;
        const char* after;
        const char* logged; // the error line; null: none
    } cases[] = {
        {"one of two", PLATFORM_DESKTOP, "46d/c31c,46d/c52b", "46d/c31c", "46d/c52b", nullptr},
        {"serial must match", PLATFORM_DESKTOP, "46d/c31c,46d/c52b", "46d/c31c/ABC",
         "46d/c31c,46d/c52b", nullptr},
        {"with serial", PLATFORM_DESKTOP, "46d/c31c/ABC,46d/c31c", "046D/C31C/ABC", "46d/c31c",
         nullptr},
        {"last entry", PLATFORM_DESKTOP, "46d/c31c", "46d/c31c", "", nullptr},
        {"pi default", PLATFORM_RASPBERRY_PI, nullptr, "424/ec00", "424/7800", nullptr},
        // What a reference holds is set where the variable is: a client cannot take it out.
        {"the only entry of a reference", PLATFORM_DESKTOP, "${TL_TEST_IGNORED},1/2", "46d/c52b",
         "${TL_TEST_IGNORED},1/2",
         "Error, refused to un-ignore device 046d:c52b: its entry comes from ${TL_TEST_IGNORED} "
         "in IgnoredDevices"},
        {"one entry of a reference", PLATFORM_DESKTOP, "1/2,${TL_TEST_IGNORED_TWO}", "aaa/bbb",
         "1/2,${TL_TEST_IGNORED_TWO}",
         "Error, refused to un-ignore device 0aaa:0bbb: its entry comes from "
         "${TL_TEST_IGNORED_TWO} in IgnoredDevices"},
        {"also written outside the reference", PLATFORM_DESKTOP, "ccc/ddd,${TL_TEST_IGNORED_TWO}",
         "ccc/ddd", "ccc/ddd,${TL_TEST_IGNORED_TWO}",
         "Error, refused to un-ignore device 0ccc:0ddd: its entry comes from "
         "${TL_TEST_IGNORED_TWO} in IgnoredDevices"},
        {"outside a reference", PLATFORM_DESKTOP, "1/2,${TL_TEST_IGNORED_TWO},3/4", "1/2",
         "${TL_TEST_IGNORED_TWO},3/4", nullptr},
        {"in no entry", PLATFORM_DESKTOP, "${TL_TEST_IGNORED_TWO}", "aaa/ddd",
         "${TL_TEST_IGNORED_TWO}", nullptr},
    };
    setenv("TL_TEST_IGNORED", "46d/c52b", 1);
    // Two entries in one variable: "aaa/bbb" and "ccc/ddd" are refused because the reference
    // supplies them, even when "ccc/ddd" is also written directly. The request "aaa/ddd" mixes the
    // two and equals neither, so it changes nothing and logs no error.
    setenv("TL_TEST_IGNORED_TWO", "aaa/bbb,ccc/ddd", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoIgnoredDevices clean;
        ManagedDevicesWorld w;
        platformInfo.platformId = c.platform;
        if (c.before) w.world.setKey("IgnoredDevices", c.before);
        CapturedLog log;
        unignoreDevice(c.request);
        // The rescan must have ended while w still exists, since w goes away at the end of this
        // iteration.
        finishRescan();
        EXPECT_EQ(ignored(), c.after);
        if (c.logged) {
            EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.logged)) << log.text();
        } else {
            // A row without an expected line must log no error at all, so a refusal with a
            // different text fails here too.
            EXPECT_EQ(log.text().find("LOG_ERR"), std::string::npos) << log.text();
        }
    }
    unsetenv("TL_TEST_IGNORED");
    unsetenv("TL_TEST_IGNORED_TWO");

    NoIgnoredDevices clean;
    ManagedDevicesWorld w;
    platformInfo.platformId = PLATFORM_DESKTOP;
    unignoreDevice("46d/c31c");
    finishRescan();
    EXPECT_EQ(ignored(), "<absent>") << "no value, no default: nothing stored";
}

// With a key written twice, readers take the first line: an edit starts from it and leaves one.
TEST(DeviceIgnoring, EditsStartFromTheEntryInEffect) {
    // Key names match without regard to case, so the loaded file holds the same key twice.
    // Ignoring 1/2 extends the first line and drops the second. Ignoring aaa/bbb finds it covered
    // and leaves both lines alone. Un-ignoring ccc/ddd, which stands only in the second line,
    // still leaves one line, "IgnoredDevices=aaa/bbb".
    struct Case {
        const char* name;
        bool ignore; // else un-ignore
        uint16_t vendor, product;
        const char* saved;
    } cases[] = {
        {"ignore", true, 0x0001, 0x0002, "IgnoredDevices=aaa/bbb,1/2\n"},
        {"ignore one the first line covers", true, 0x0aaa, 0x0bbb,
         "IgnoredDevices=aaa/bbb\nignoreddevices=ccc/ddd\n"},
        {"un-ignore the entry in effect", false, 0x0aaa, 0x0bbb, "IgnoredDevices=\n"},
        {"un-ignore one of the unused line", false, 0x0ccc, 0x0ddd, "IgnoredDevices=aaa/bbb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFile config;
        ASSERT_TRUE(config.load("IgnoredDevices=aaa/bbb\nignoreddevices=ccc/ddd\n"));
        {
            // The world ends with this block, before the configuration is saved. config is
            // declared outside it and so lives through the save and the reading of the file.
            ManagedDevicesWorld w;
            platformInfo.platformId = PLATFORM_DESKTOP;
            // The longest request, "ffff/ffff", takes 9 characters and the terminator, so 16 bytes
            // are enough.
            char request[16];
            snprintf(request, sizeof request, "%x/%x", c.vendor, c.product);
            if (c.ignore)
                ignoreDevice(c.vendor, c.product, nullptr);
            else
                unignoreDevice(request);
            finishRescan();
        }
        ASSERT_TRUE(saveConfigurationIfDirty());
        EXPECT_EQ(fileText(configurationPath()), c.saved);
    }
}

// A list past its bound of entries or bytes refuses the request with an error and stays as it
// was; up to the bound the entry is appended.
TEST(DeviceIgnoring, TheListIsBounded) {
    // entries(3) gives "1/1,2/1,3/1". The decimal numbers are valid hex ids too, all different,
    // and none covers ffff/ffff, so a refusal can only come from the bound.
    auto entries = [](size_t count) {
        std::string list;
        for (size_t i = 1; i <= count; ++i)
            list += (list.empty() ? "" : ",") + std::to_string(i) + "/1";
        return list;
    };
    // The request's entry "ffff/ffff" and its comma take 10 bytes.
    auto bytes = [](size_t size) { return "1/1/" + std::string(size - 4, 'x'); };
    // bytes(n) builds one entry of exactly n bytes, 4 for "1/1/" and the rest as serial, so the
    // entry bound plays no part; n must be at least 4 because the subtraction is unsigned. With a
    // limit of 65536, 65526 + 10 just fits and 65527 + 10 is one too many. Likewise 999 entries
    // take one more and 1000 do not.
    struct Case {
        const char* name;
        std::string before;
        bool accepted;
    } cases[] = {
        {"one entry short of the bound", entries(STORED_LIST_MAX_ENTRIES - 1), true},
        {"at the entry bound", entries(STORED_LIST_MAX_ENTRIES), false},
        {"far past the entry bound", entries(3 * STORED_LIST_MAX_ENTRIES), false},
        {"just fits the byte bound", bytes(STORED_LIST_MAX_BYTES - 10), true},
        {"one byte past the byte bound", bytes(STORED_LIST_MAX_BYTES - 9), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoIgnoredDevices clean;
        ManagedDevicesWorld w;
        platformInfo.platformId = PLATFORM_DESKTOP;
        w.world.setKey("IgnoredDevices", c.before);
        CapturedLog log;
        ignoreDevice(0xffff, 0xffff, nullptr);
        // Compared as a whole, printed by size: the lists are long.
        std::string after = ignored();
        EXPECT_TRUE(after == (c.accepted ? c.before + ",ffff/ffff" : c.before))
            << "before " << c.before.size() << " bytes, after " << after.size();
        // Comparing with !c.accepted checks both directions: the error must appear on a refusal
        // and must not appear when the entry is stored. The limits are written out in the text, so
        // changing the constants means changing this line too.
        EXPECT_EQ(log.hasLine("LOG_ERR    ",
                              "Error, refused to ignore device ffff:ffff: IgnoredDevices is full "
                              "(at most 1000 entries, 65536 bytes)"),
                  !c.accepted)
            << log.text();
    }
}

TEST(DeviceIgnoring, UnstorableSerialsChangeNothing) {
    NoIgnoredDevices clean;
    ManagedDevicesWorld w;
    w.admitKeyboardAndScanner();
    platformInfo.platformId = PLATFORM_DESKTOP;
    // A comma would start another entry, a slash another part, "${HOME}" would be read as a
    // reference and a line break would end the configuration line. A lone "$" opens no reference,
    // so "x$" can be stored and is the one serial here that succeeds.
    for (const char* serial : {"a,46d/c31c", "a/b", "${HOME}", "x$", "line\nbreak"}) {
        SCOPED_TRACE(serial);
        CapturedLog log;
        ignoreDevice(0x04a9, 0x1909, serial);
        EXPECT_EQ(ignored(), std::string("x$") == serial ? "4a9/1909/x$" : "<absent>");
        if (std::string("x$") == serial) {
            // The guard outside the loop clears the key only at the end of the test, so the stored
            // entry has to go now or the next serial would not find the key absent.
            removeProperty("IgnoredDevices");
            continue;
        }
        EXPECT_NE(log.text().find("cannot be stored"), std::string::npos);
    }
}

TEST(DeviceIgnoring, RemovesTheDevicesAdmissionWouldKeepBack) {
    // The keyboard has no serial and the scanner has 55AB12. A device without a serial is removed
    // even by an entry that names one, so "XYZ" takes the keyboard, while "OTHER" leaves the
    // scanner. Product 0 stands for any product of the vendor. Both devices are checked in each
    // row, so an ignore that removes too much is noticed.
    struct Case {
        const char* name;
        uint16_t vendor, product;
        const char* serial;
        bool keyboardStays, scannerStays;
    } cases[] = {
        {"keyboard", 0x046d, 0xc31c, nullptr, false, true},
        {"serial entry, device without serial", 0x046d, 0xc31c, "XYZ", false, true},
        {"scanner by its serial", 0x04a9, 0x1909, "55AB12", true, false},
        {"scanner by another serial", 0x04a9, 0x1909, "OTHER", true, true},
        {"any product of a vendor", 0x04a9, 0x0000, nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoIgnoredDevices clean;
        ManagedDevicesWorld w;
        platformInfo.platformId = PLATFORM_DESKTOP;
        w.admitKeyboardAndScanner();
        ignoreDevice(c.vendor, c.product, c.serial);
        EXPECT_EQ(listed(w, ManagedDevicesWorld::keyboard), c.keyboardStays);
        EXPECT_EQ(listed(w, ManagedDevicesWorld::scanner), c.scannerStays);
    }
}

TEST(DeviceIgnoring, AUsedDeviceIsTakenFromItsUser) {
    NoIgnoredDevices clean;
    ManagedDevicesWorld w;
    platformInfo.platformId = PLATFORM_DESKTOP;
    w.admitKeyboardAndScanner();
    w.port.addClient(REQUESTER, "Bob");
    w.bind(ManagedDevicesWorld::scanner, REQUESTER, "Bob");
    // Drops what admission and binding sent, so the count below covers the ignore alone.
    w.port.clearMessages();
    ignoreDevice(0x04a9, 0x1909, nullptr);
    std::vector<RecordedMessage> sent = w.port.messages();
    // ASSERT and not EXPECT, because the lines below index both messages.
    ASSERT_EQ(sent.size(), 2u);
    // The order matters: the user is told first, in a message addressed to it, that it lost the
    // device, and only then does everyone hear that the device is gone.
    EXPECT_EQ(sent[0].kind, MessageKind::DeviceUnbound);
    EXPECT_EQ(sent[0].target, REQUESTER);
    EXPECT_EQ(sent[0].reason, 1u);
    EXPECT_TRUE(sent[1].broadcast);
    EXPECT_EQ(sent[1].state, DEVICE_REMOVED);
}

TEST(DeviceIgnoring, UnignoreBringsTheDeviceBackThroughOneRescan) {
    NoIgnoredDevices clean;
    ManagedDevicesWorld w;
    platformInfo.platformId = PLATFORM_DESKTOP;
    w.admitKeyboardAndScanner();
    ignoreDevice(0x046d, 0xc31c, nullptr);
    ASSERT_FALSE(listed(w, ManagedDevicesWorld::keyboard));
    // Quick requests one after the other: the scans never run side by side.
    for (int i = 0; i < 5; i++)
        unignoreDevice("46d/c31c");
    finishRescan();
    std::vector<uint32_t> all = w.world.addresses();
    // Counts instead of asking listed(), because a rescan that added a device twice would still
    // pass a mere search. The scanner was never removed and must not gain a second record either.
    EXPECT_EQ(std::count(all.begin(), all.end(), ManagedDevicesWorld::keyboard), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), ManagedDevicesWorld::scanner), 1);
}

// An ignore and a hot-unplug of one device at once: it is removed, and announced, once.
TEST(DeviceIgnoring, ConcurrentRemovalsRemoveOnce) {
    // Which thread wins varies from run to run, so several rounds, each in a fresh world, give
    // different interleavings a chance.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        NoIgnoredDevices clean;
        ManagedDevicesWorld w;
        platformInfo.platformId = PLATFORM_DESKTOP;
        w.admitKeyboardAndScanner();
        w.port.clearMessages();
        std::atomic<int> ready{0};
        // Each thread counts itself in and spins until both have arrived, so that the two removals
        // start as close together as possible. The counter is atomic because both threads change
        // and read it.
        auto go = [&] {
            ready++;
            while (ready < 2) {
            }
        };
        std::thread unplug([&] {
            go();
            unmanageDevice(ManagedDevicesWorld::scanner, 1);
        });
        std::thread ignore([&] {
            go();
            ignoreDevice(0x04a9, 0x1909, nullptr);
        });
        unplug.join();
        ignore.join();
        EXPECT_FALSE(listed(w, ManagedDevicesWorld::scanner));
        std::vector<RecordedMessage> removed;
        // Only removal announcements count; the thread that comes second must find the device gone
        // and stay silent.
        for (const RecordedMessage& m : w.port.broadcasts())
            if (m.kind == MessageKind::DeviceInfo && m.state == DEVICE_REMOVED)
                removed.push_back(m);
        ASSERT_EQ(removed.size(), 1u);
    }
}

TEST(DeviceIgnoring, OnDeviceIgnoreAnswers) {
    NoIgnoredDevices clean;
    ManagedDevicesWorld w;
    w.port.addClient(REQUESTER, "Bob", "192.0.2.7");
    std::string record = w.scratch("ignore");
    // Only exit status 1 allows the ignore. Each other outcome refuses it: 0 silently, 2 with a
    // notice to the requester, and an unknown status or a death by signal with a log line.
    struct Case {
        const char* name;
        std::string tail;
        int result;
        const char* logged; // null: nothing logged
        bool notice;
    } cases[] = {
        {"allows", "exit 1", 1, nullptr, false},
        {"refuses", "exit 0", 0, nullptr, false},
        {"refuses and tells", "exit 2", 0, nullptr, true},
        {"unknown answer", "exit 7", 0, "Unknown return value 7 from OnDeviceIgnore", false},
        {"killed", "kill -9 $$", 0, "Error 0 unhandled signal 0:9 running OnDeviceIgnore, Success",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.port.clearMessages();
        CapturedLog log;
        // printf puts "|" after each argument, so a serial such as "A B" shows up as one word only
        // if it was quoted on the way in. The record is written before the tail runs, so it can be
        // checked even in the row where the shell kills itself.
        std::string command = "printf '%s|' $VENDOR_ID$ $PRODUCT_ID$ $SERIAL$ $CLIENT_ID$ "
                              "$CLIENT_IP$ > " +
                              record + "; " + c.tail;
        EXPECT_EQ(runOnDeviceIgnore(command, REQUESTER, 0x46d, 0xc31c, "A B"), c.result);
        // The ids arrive as four hex digits, 0x46d as "046d", unlike the shortened form used in
        // IgnoredDevices.
        EXPECT_EQ(w.scratchText("ignore").value_or(""), "046d|c31c|A B|Bob|192.0.2.7|");
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
        std::vector<RecordedMessage> notices = w.port.queuedTo(REQUESTER);
        ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(notices[0].text, "INSUFFICIENT_PERMISSIONS_MSG");
        }
    }

    // Without a serial the placeholder stays as written; a client gone gives empty texts.
    EXPECT_EQ(runOnDeviceIgnore("printf '%s|' '$SERIAL$' $CLIENT_ID$ \"$CLIENT_IP$\" > " + record +
                                    "; exit 1",
                                uint16_t(REQUESTER + 1), 1, 2, nullptr),
              1);
    // One bar per argument: the serial placeholder as written, then two empty texts. They still
    // reach printf as words of their own, whether the placeholder stood bare or in double quotes.
    EXPECT_EQ(w.scratchText("ignore").value_or(""), "$SERIAL$|||");

    // Client texts reach the command as single words and run nothing.
    w.port.setClientIdText(REQUESTER, "$(touch " + w.scratch("ran") + ")';`touch x`");
    EXPECT_EQ(runOnDeviceIgnore("printf '%s|' $CLIENT_ID$ > " + record + "; exit 1", REQUESTER, 1,
                                2, nullptr),
              1);
    EXPECT_EQ(w.scratchText("ignore").value_or(""),
              "$(touch " + w.scratch("ran") + ")';`touch x`|");
    // This file would exist if the shell had run the substitution.
    EXPECT_FALSE(w.scratchText("ran"));

    CapturedLog log;
    // With a shell that does not exist the command cannot start. That counts as a refusal, result
    // 0, although the command itself would have answered 1.
    setShellForTesting("/nonexistent/sh");
    EXPECT_EQ(runOnDeviceIgnore("exit 1", REQUESTER, 1, 2, nullptr), 0);
    // Restored before the log check, so that commands run later in this process find the normal
    // shell again.
    setShellForTesting(nullptr);
    EXPECT_NE(log.text().find("Error 2 starting OnDeviceIgnore, No such file or directory"),
              std::string::npos)
        << log.text();
}

} // namespace
