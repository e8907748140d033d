#include "captured_log.h"
#include "core/byte_order.h"
#include "core/config_store.h"
#include "core/stored_list_bound.h"
#include "managed_devices_world.h"
#include "usb/devices/nicknames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Entry {
    uint32_t vendorId;
    uint32_t productId;
    uint32_t address;
    std::string serial;
    std::string nickname;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{" << std::hex << e.vendorId << "," << e.productId << std::dec << ","
               << e.address << ",'" << e.serial << "','" << e.nickname << "'}";
}

std::vector<Entry> listed() {
    std::vector<Entry> entries;
    MutexLock lock(nicknameList->mutex);
    listForEachLocked(nicknameList, [&](const NicknameEntry* entry) {
        entries.push_back({entry->vendorId, entry->productId, entry->address, entry->serial,
                           entry->nicknameText});
    });
    return entries;
}

void appendEntry(const Entry& e) {
    auto* entry = new NicknameEntry{};
    entry->vendorId = e.vendorId;
    entry->productId = e.productId;
    entry->address = e.address;
    snprintf(entry->serial, sizeof entry->serial, "%s", e.serial.c_str());
    snprintf(entry->nicknameText, sizeof entry->nicknameText, "%s", e.nickname.c_str());
    listAppend(nicknameList, entry);
}

std::string stored() {
    return getRawProperty("DeviceNicknames", "(unset)").value_or("(unset)");
}

// Starts the list over and loads it from the configuration, as a fresh start-up does.
void reload() {
    destroyNicknameList();
    createNicknameList();
    loadDeviceNicknames();
}

const std::string longName(70, 'n');

TEST(NicknameLoad, Forms) {
    struct Case {
        const char* value;
        std::vector<Entry> entries;
    } cases[] = {
        {"Lab scanner,04a9,1909,0", {{0x04a9, 0x1909, 0, "", "Lab scanner"}}},
        {"Left port,ffff,ffff,114", {{0xffff, 0xffff, 114, "", "Left port"}}},
        {"Printer55AB12,0000,0000,6", {{0, 0, 6, "55AB12", "Printer"}}},
        {"55AB12,0000,0000,6", {{0, 0, 6, "55AB12", ""}}},
        {"A,1,2,3,B,4,5,6", {{1, 2, 3, "", "A"}, {4, 5, 6, "", "B"}}},
        {"A,1,2,3,", {{1, 2, 3, "", "A"}}},
        {"A,04A9,C31C,11x", {{0x04a9, 0xc31c, 11, "", "A"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ManagedDevicesWorld world;
        CapturedLog log;
        world.world.setKey("DeviceNicknames", c.value);
        loadDeviceNicknames();
        EXPECT_EQ(listed(), c.entries);
        EXPECT_EQ(stored(), c.value);
        EXPECT_EQ(log.text().find("Corrupt"), std::string::npos) << log.text();
    }

    ManagedDevicesWorld world;
    world.world.setKey("DeviceNicknames", longName + ",04a9,1909,0");
    loadDeviceNicknames();
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].nickname, std::string(63, 'n'));
}

TEST(NicknameLoad, AbsentKeyLeavesItAbsent) {
    ManagedDevicesWorld world;
    removeProperty("DeviceNicknames");
    loadDeviceNicknames();
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(stored(), "(unset)");
}

// Any corrupt group costs every nickname, also the good groups before it.
TEST(NicknameLoad, CorruptValuesAreDeleted) {
    struct Case {
        const char* value;
        const char* reason;
    } cases[] = {
        {"Lab scanner", "1st comma missing"},
        {"Lab scanner,04a9", "2nd comma missing"},
        {"Lab scanner,04a9,1909", "3rd comma missing"},
        {"Good,1,2,3,Lab scanner,04a9", "2nd comma missing"},
        {"Lab,zz,1909,0", "invalid vendorId zz"},
        {"Lab,04a9,,0", "invalid productId "},
        {"Lab,04a9,-1,0", "invalid productId -1"},
        {"Lab,04a9,1909,x1", "invalid address x1"},
        {"P55,0000,0000,6", "serial nickname length wrong 6 3"},
        // A comma written inside a nickname shifts the fields of its group.
        {"Lab, left,04a9,1909,0", "invalid vendorId  left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ManagedDevicesWorld world;
        CapturedLog log;
        world.world.setKey("DeviceNicknames", c.value);
        loadDeviceNicknames();
        EXPECT_TRUE(listed().empty());
        EXPECT_EQ(stored(), "");
        EXPECT_TRUE(log.hasLine("LOG_ERR    ", std::string("Corrupt nicknames in server "
                                                           "configuration (") +
                                                   c.reason + "), deleting..."))
            << log.text();
    }
}

TEST(NicknameSave, WritesEveryFormAndReadsItBack) {
    ManagedDevicesWorld world;
    world.world.setKey("DeviceNicknames", "");
    std::vector<Entry> entries = {
        {0x04a9, 0x1909, 0, "", "Lab scanner"},
        {0xffff, 0xffff, 114, "", "Left port"},
        {0, 0, 113, "55AB12", "Printer"}, // made by a rename: the address is the request's
    };
    for (const Entry& e : entries)
        appendEntry(e);
    saveDeviceNicknames();
    EXPECT_EQ(stored(),
              "Lab scanner,04a9,1909,0,Left port,ffff,ffff,114,Printer55AB12,0000,0000,6");

    reload();
    entries[2].address = 6; // loaded serial entries hold the serial's length
    EXPECT_EQ(listed(), entries);

    std::string one;
    formatNicknameEntry(listFrontLocked(nicknameList), one);
    EXPECT_EQ(one, "Lab scanner,04a9,1909,0,");
}

TEST(NicknameSave, EmptyListIsAnEmptyValue) {
    ManagedDevicesWorld world;
    world.world.setKey("DeviceNicknames", "A,1,2,3");
    destroyNicknameList();
    createNicknameList();
    saveDeviceNicknames();
    EXPECT_EQ(stored(), "");
}

TEST(NicknameFind, MatchRules) {
    ManagedDevicesWorld world;
    for (const Entry& e : std::vector<Entry>{
             {0, 0, 6, "55AB12", "Printer"},
             {0xffff, 0xffff, 114, "", "Left port"},
             {0x04a9, 0x1909, 0, "", "Lab scanner"},
             {0x046d, 0xc31c, 113, "", "Desk keyboard"},
             {0x046d, 0xc31c, 0, "", "Any keyboard"},
         })
        appendEntry(e);
    struct Case {
        uint32_t vendorId, productId, address;
        const char* serial;
        const char* nickname; // null: none
    } cases[] = {
        {0x1234, 0x5678, 999, "55AB12", "Printer"},  // by serial, whatever the ids
        {0x1234, 0x5678, 114, "OTHER", "Left port"}, // serial entries skipped, then address
        {0x1234, 0x5678, 114, "", "Left port"},      // by address
        {0x1234, 0x5678, 114, nullptr, "Left port"}, // no serial given
        {0x04a9, 0x1909, 999, "", "Lab scanner"},    // vendor/product at any address
        {0x04a9, 0x1909, 114, "", "Left port"},      // the earlier entry wins
        {0x046d, 0xc31c, 113, "", "Desk keyboard"},  // vendor/product at that address
        {0x046d, 0xc31c, 112, "", "Any keyboard"},   // the one for any address
        {0x1234, 0x5678, 113, "55AB1", nullptr},     // a serial matches only exactly
        {0xffff, 0xffff, 115, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string found = nicknameOf(c.vendorId, c.productId, c.address, c.serial);
        EXPECT_EQ(found, c.nickname ? c.nickname : "");
        MutexLock lock(nicknameList->mutex);
        const char* raw = findNicknameLocked(c.vendorId, c.productId, c.address, c.serial);
        EXPECT_EQ(raw == nullptr, c.nickname == nullptr);
    }
}

// A MSG_CHANGE_NICKNAME as the handler hands it over: header, then the payload.
struct RenameRequest {
    uint16_t vendorId;
    uint16_t productId;
    uint32_t address;
    std::string nickname;
    std::optional<std::string> serial; // present: a 200-byte payload
    std::optional<uint32_t> payloadSize;
};

std::vector<uint8_t> requestMessage(const RenameRequest& r) {
    std::vector<uint8_t> message(33 + 200);
    message[0] = 42;
    uint32_t size = r.payloadSize.value_or(r.serial ? 200 : 72);
    putU32(message.data() + 29, size);
    uint8_t* payload = message.data() + 33;
    putU16(payload, r.vendorId);
    putU16(payload + 2, r.productId);
    putU32(payload + 4, r.address);
    memcpy(payload + 8, r.nickname.data(), std::min<size_t>(r.nickname.size(), 64));
    if (r.serial) memcpy(payload + 72, r.serial->data(), std::min<size_t>(r.serial->size(), 128));
    return message;
}

constexpr uint16_t REQUESTER = 7;
constexpr uint16_t BYSTANDER = 8;

// Runs the rename thread's body to its end on this thread.
void rename(const RenameRequest& r, uint16_t connectionId = REQUESTER) {
    std::vector<uint8_t> message = requestMessage(r);
    changeNicknameThread(new NicknameChange{message.data(), connectionId});
}

// Two managed devices (unless told none), two clients and an empty nickname list.
struct RenameWorld {
    explicit RenameWorld(bool withDevices = true) {
        if (withDevices) devices.admitKeyboardAndScanner();
        devices.world.setKey("DeviceNicknames", "");
        devices.port.addClient(REQUESTER, "Alice", "192.0.2.7");
        devices.port.addClient(BYSTANDER, "Bob", "2001:db8::8");
        devices.port.clearMessages();
    }
    // A hook that records its placeholders and exits with `exitCode`.
    void setHook(const std::string& exitCommand) {
        devices.world.setKey("onChangeNickname",
                             "printf '%s|' $NICKNAME$ $NEW_NICKNAME$ $CLIENT_ID$ $CLIENT_IP$ "
                             "$DEVPATH$ > " +
                                 devices.scratch("hook") + "; " + exitCommand);
    }
    std::vector<RecordedMessage> deviceInfos() {
        std::vector<RecordedMessage> infos;
        for (const RecordedMessage& m : devices.port.broadcasts())
            if (m.kind == MessageKind::DeviceInfo) infos.push_back(m);
        return infos;
    }
    ManagedDevicesWorld devices;
};

TEST(NicknameRename, StoresAndAnnounces) {
    RenameWorld w;
    rename({0x046d, 0xc31c, 114, "Desk keyboard", std::nullopt, std::nullopt});
    EXPECT_EQ(listed(), (std::vector<Entry>{{0x046d, 0xc31c, 114, "", "Desk keyboard"}}));
    EXPECT_EQ(stored(), "Desk keyboard,046d,c31c,114");
    // One announcement per managed device, to every client.
    std::vector<RecordedMessage> infos = w.deviceInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].address, 114u);
    EXPECT_EQ(infos[1].address, 113u);
    EXPECT_TRUE(w.devices.port.queuedTo(REQUESTER).empty());

    // A second rename replaces the entry; it survives a restart.
    rename({0x046d, 0xc31c, 114, std::string(70, 'k'), std::nullopt, std::nullopt});
    reload();
    EXPECT_EQ(listed(), (std::vector<Entry>{{0x046d, 0xc31c, 114, "", std::string(63, 'k')}}));
    EXPECT_EQ(nicknameOf(0x046d, 0xc31c, 114, ""), std::string(63, 'k'));
}

TEST(NicknameRename, EmptyNicknameRemovesMatchingEntries) {
    RenameWorld w;
    appendEntry({0x046d, 0xc31c, 114, "", "Desk keyboard"});
    appendEntry({0x046d, 0xc31c, 0, "", "Any keyboard"}); // not matched by a given address
    appendEntry({0xffff, 0xffff, 113, "", "Right port"});
    rename({0x046d, 0xc31c, 114, "", std::nullopt, std::nullopt});
    EXPECT_EQ(listed(), (std::vector<Entry>{{0x046d, 0xc31c, 0, "", "Any keyboard"},
                                            {0xffff, 0xffff, 113, "", "Right port"}}));
    EXPECT_EQ(stored(), "Any keyboard,046d,c31c,0,Right port,ffff,ffff,113");
    EXPECT_EQ(w.deviceInfos().size(), 2u);
}

TEST(NicknameRename, BySerial) {
    RenameWorld w;
    appendEntry({0xffff, 0xffff, 113, "", "Right port"});
    appendEntry({0, 0, 6, "55AB12", "Old name"});
    appendEntry({0x04a9, 0x1909, 0, "", "Lab scanner"});
    rename({0x04a9, 0x1909, 113, "Printer", std::string("55AB12"), std::nullopt});
    // The serial entry and the address entry for that address go; the new one is a serial
    // entry.
    EXPECT_EQ(listed(), (std::vector<Entry>{{0x04a9, 0x1909, 0, "", "Lab scanner"},
                                            {0, 0, 113, "55AB12", "Printer"}}));
    EXPECT_EQ(stored(), "Lab scanner,04a9,1909,0,Printer55AB12,0000,0000,6");
    EXPECT_EQ(nicknameOf(0x1234, 0x5678, 999, "55AB12"), "Printer");
    // The earlier entry for any address still names this scanner first.
    EXPECT_EQ(nicknameOf(0x04a9, 0x1909, 113, "55AB12"), "Lab scanner");

    // A 200-byte request with an empty serial is matched by ids and address.
    rename({0x04a9, 0x1909, 0, "", std::string(""), std::nullopt});
    EXPECT_EQ(listed(), (std::vector<Entry>{{0, 0, 113, "55AB12", "Printer"}}));
}

TEST(NicknameRename, HookDecides) {
    struct Case {
        const char* exitCommand; // null: no hook
        bool applied;
        bool notice;
    } cases[] = {
        {nullptr, true, false},     {"exit 0", true, false},  {"exit 1", false, false},
        {"exit 2", false, true},    {"exit 3", false, false}, {"kill -9 $$", false, false},
        {"#continue", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitCommand ? c.exitCommand : "no hook");
        RenameWorld w;
        appendEntry({0x046d, 0xc31c, 114, "", "Old"});
        if (c.exitCommand) w.setHook(c.exitCommand);
        rename({0x046d, 0xc31c, 114, "New", std::nullopt, std::nullopt});
        EXPECT_EQ(nicknameOf(0x046d, 0xc31c, 114, ""), c.applied ? "New" : "Old");
        EXPECT_EQ(w.deviceInfos().size(), c.applied ? 2u : 0u);
        std::vector<RecordedMessage> toRequester = w.devices.port.queuedTo(REQUESTER);
        ASSERT_EQ(toRequester.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(toRequester[0].kind, MessageKind::TextNotice);
            EXPECT_EQ(toRequester[0].text, "INSUFFICIENT_PERMISSIONS_MSG");
        }
        EXPECT_TRUE(w.devices.port.queuedTo(BYSTANDER).empty());
        if (c.exitCommand) {
            EXPECT_TRUE(w.devices.scratchText("hook"));
        }
    }
}

TEST(NicknameRename, HookPlaceholders) {
    RenameWorld w;
    appendEntry({0x046d, 0xc31c, 114, "", "Old name"});
    w.setHook("exit 0");
    rename({0x046d, 0xc31c, 114, "it's $(id) `id` \"x\" ;", std::nullopt, std::nullopt});
    EXPECT_EQ(w.devices.scratchText("hook"), "Old name|it's $(id) `id` \"x\" ;|Alice|192.0.2.7|"
                                             "/sys/bus/usb/devices/1-1.4|");
    EXPECT_EQ(nicknameOf(0x046d, 0xc31c, 114, ""), "it's $(id) `id` \"x\" ;");

    // A device that is not listed and a requester that is gone: empty values, still stored.
    rename({0x1234, 0x5678, 555, "Ghost", std::nullopt, std::nullopt}, 99);
    EXPECT_EQ(w.devices.scratchText("hook"), "|Ghost||||");
    EXPECT_EQ(nicknameOf(0x1234, 0x5678, 555, ""), "Ghost");
}

// What a hook is comes from the configured text: a client's nickname that says "#continue",
// or that ends like a bConfigurationValue path inside a comment, changes nothing about it.
TEST(NicknameRename, ClientTextsCannotChangeWhatTheHookIs) {
    RenameWorld w;
    appendEntry({0x046d, 0xc31c, 114, "", "Old"});
    w.setHook("exit 1");
    rename({0x046d, 0xc31c, 114, "x#continue", std::nullopt, std::nullopt});
    EXPECT_EQ(nicknameOf(0x046d, 0xc31c, 114, ""), "Old");
    EXPECT_TRUE(w.deviceInfos().empty());

    w.devices.world.setKey("onChangeNickname", "exit 1 # $NEW_NICKNAME$");
    rename({0x046d, 0xc31c, 114, "x/bConfigurationValue", std::nullopt, std::nullopt});
    EXPECT_EQ(nicknameOf(0x046d, 0xc31c, 114, ""), "Old");
    EXPECT_TRUE(w.deviceInfos().empty());
}

// Texts the stored list could not carry back, and requests too short to read, change nothing
// and run no hook.
TEST(NicknameRename, RefusedRequests) {
    struct Case {
        const char* label;
        RenameRequest request;
    } cases[] = {
        {"line feed", {0x046d, 0xc31c, 114, "a\nb", std::nullopt, std::nullopt}},
        {"carriage return", {0x046d, 0xc31c, 114, "a\rb", std::nullopt, std::nullopt}},
        {"expansion", {0x046d, 0xc31c, 114, "${HOME}", std::nullopt, std::nullopt}},
        {"comma", {0x046d, 0xc31c, 114, "Desk, left", std::nullopt, std::nullopt}},
        {"comma in serial", {0x04a9, 0x1909, 113, "Printer", std::string("55,AB"), std::nullopt}},
        {"serial expansion", {0x04a9, 0x1909, 113, "Printer", std::string("${X}"), std::nullopt}},
        {"expansion across nickname and serial",
         {0x04a9, 0x1909, 113, "x$", std::string("{NAME}"), std::nullopt}},
        {"short payload", {0x046d, 0xc31c, 114, "Desk", std::nullopt, 71u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RenameWorld w;
        CapturedLog log;
        appendEntry({0x046d, 0xc31c, 114, "", "Old"});
        w.setHook("exit 0");
        rename(c.request);
        EXPECT_EQ(listed(), (std::vector<Entry>{{0x046d, 0xc31c, 114, "", "Old"}}));
        EXPECT_EQ(stored(), "");
        EXPECT_TRUE(w.devices.port.messages().empty());
        EXPECT_FALSE(w.devices.scratchText("hook"));
        EXPECT_NE(log.text().find("LOG_ERR     Refused nickname change"), std::string::npos)
            << log.text();
    }
}

// A group harmless alone, behind a "${" the stored list left open (its '}' would be looked
// for in the client's text), is refused when it would be applied; the stored list and what a
// restart reads stay as they were.
TEST(NicknameRename, RefusesAGroupThatJoinsAnOpenReference) {
    RenameWorld w;
    w.devices.world.setKey("DeviceNicknames", "a${b,04a9,1909,0");
    reload();
    ASSERT_EQ(listed(), (std::vector<Entry>{{0x04a9, 0x1909, 0, "", "a${b"}}));
    w.setHook("exit 0");
    CapturedLog log;
    rename({0x046d, 0xc31c, 114, "c}", std::nullopt, std::nullopt});
    EXPECT_EQ(listed(), (std::vector<Entry>{{0x04a9, 0x1909, 0, "", "a${b"}}));
    EXPECT_EQ(stored(), "a${b,04a9,1909,0");
    EXPECT_TRUE(w.deviceInfos().empty());
    EXPECT_NE(log.text().find("LOG_ERR     Refused nickname change for device 114 from "
                              "connection 7, the stored nicknames would hold \"${\""),
              std::string::npos)
        << log.text();
    reload();
    EXPECT_EQ(listed(), (std::vector<Entry>{{0x04a9, 0x1909, 0, "", "a${b"}}));
}

// The stored value of `groups` groups and `bytes` bytes (at least 14 a group): serial entries,
// so that few groups make many bytes.
std::string listOf(size_t groups, size_t bytes) {
    auto group = [](size_t serialLength) {
        return "a" + std::string(serialLength, 's') + ",0000,0000," + std::to_string(serialLength);
    };
    std::string text;
    for (size_t i = 0; i < groups; ++i) {
        size_t left = bytes - text.size() - (text.empty() ? 0 : 1); // this group and the rest
        size_t share = left / (groups - i);
        size_t serialLength = 1;
        while (group(serialLength + 1).size() <= share && serialLength < 127)
            ++serialLength;
        if (!text.empty()) text += ",";
        text += group(serialLength);
    }
    EXPECT_EQ(text.size(), bytes);
    return text;
}

// Renames that would take the list past its bound of entries or bytes are refused with an error
// and change nothing; one that does not grow the list past it (a replacement, a removal) goes
// through.
TEST(NicknameRename, TheListIsBounded) {
    // Appended: ",Desk,046d,c31c,114", 19 bytes.
    const RenameRequest add{0x046d, 0xc31c, 114, "Desk", std::nullopt, std::nullopt};
    // Given the first group's serial: replace it with a group of the same size, or remove it.
    const RenameRequest replace{0, 0, 0, "b", std::string(), std::nullopt};
    const RenameRequest remove{0, 0, 0, "", std::string(), std::nullopt};
    struct Case {
        const char* name;
        std::string before;
        RenameRequest request;
        bool accepted;
    } cases[] = {
        {"one entry short of the bound", listOf(STORED_LIST_MAX_ENTRIES - 1, 20000), add, true},
        {"at the entry bound", listOf(STORED_LIST_MAX_ENTRIES, 20000), add, false},
        {"a replacement at the entry bound", listOf(STORED_LIST_MAX_ENTRIES, 20000), replace, true},
        {"just fits the byte bound", listOf(500, STORED_LIST_MAX_BYTES - 19), add, true},
        {"one byte past the byte bound", listOf(500, STORED_LIST_MAX_BYTES - 18), add, false},
        {"a removal past both bounds", listOf(3 * STORED_LIST_MAX_ENTRIES, 200000), remove, true},
        {"far past both bounds", listOf(3 * STORED_LIST_MAX_ENTRIES, 200000), add, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenameWorld w(false);
        w.devices.world.setKey("DeviceNicknames", c.before);
        reload();
        std::vector<Entry> entries = listed();
        RenameRequest request = c.request;
        if (request.serial) request.serial = entries.front().serial;
        CapturedLog log;
        rename(request);
        std::string after = stored();
        if (!c.accepted) {
            EXPECT_EQ(listed(), entries);
            // Compared as a whole, printed by size: the lists are long.
            EXPECT_TRUE(after == c.before)
                << "before " << c.before.size() << ", after " << after.size();
        } else {
            EXPECT_NE(listed(), entries);
            EXPECT_LE(after.size(), std::max(c.before.size(), STORED_LIST_MAX_BYTES));
        }
        EXPECT_EQ(log.hasLine("LOG_ERR    ", "Refused nickname change for device " +
                                                 std::to_string(c.request.address) +
                                                 " from connection 7, DeviceNicknames is full "
                                                 "(at most 1000 entries, 65536 bytes)"),
                  !c.accepted)
            << log.text();
    }
}

// Renames on many threads at once: each is applied whole, and every one announces.
TEST(NicknameRenameThreads, ConcurrentRenames) {
    RenameWorld w;
    constexpr int THREADS = 8;
    std::vector<std::vector<uint8_t>> messages;
    for (int i = 0; i < THREADS; i++)
        messages.push_back(
            requestMessage({0x1000, static_cast<uint16_t>(i), 200u + i, "Name " + std::to_string(i),
                            std::nullopt, std::nullopt}));
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back(changeNicknameThread,
                             new NicknameChange{messages[i].data(), REQUESTER});
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(listed().size(), static_cast<size_t>(THREADS));
    EXPECT_EQ(w.deviceInfos().size(), 2u * THREADS);
    reload();
    for (int i = 0; i < THREADS; i++)
        EXPECT_EQ(nicknameOf(0x1000, i, 200 + i, ""), "Name " + std::to_string(i));
}

} // namespace
