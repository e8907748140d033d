/*
 * Checks the server's name text and the info message built from the configuration. The tests write
 * properties and serverSerial, then call serverNameText or makeServerInfoNotice, so the settings
 * must be in place before the call. That state outlives a single test, which is why the fixture
 * clears it afterwards. The caller of makeServerInfoNotice frees the message.
 */
#include "core/config_store.h"
#include "core/server_serial.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/requests/server_info.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class ServerInfo : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* key :
             {"ServerName", "Hostname", "Skylatch", "SkylatchId", "SkylatchPin", "DisableSkylatch"})
            removeProperty(key);
        serverSerial[0] = '\0';
    }
};

std::string machineName() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return std::string(name).substr(0, 254);
}

TEST_F(ServerInfo, ServerNameText) {
    // A name that is set but empty stays empty; only an unset one gives the default. $SERIAL$
    // stays as written when the serial is empty, and also in the row that has $HOSTNAME$ too, even
    // though a serial is set there.
    struct Case {
        const char* serverName; // null: unset
        const char* hostname;   // null: unset
        const char* serial;
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, "", "USB Hub"},
        {"Lab-$HOSTNAME$", "lab", "", "Lab-lab"},
        {"Lab-$HOSTNAME$", nullptr, "", "Lab-" + machineName()},
        {"$HOSTNAME$/$HOSTNAME$", "h1", "", "h1/h1"},
        {"S-$SERIAL$", nullptr, "0a1b2c", "S-0a1b2c"},
        {"S-$SERIAL$", nullptr, "", "S-$SERIAL$"},
        {"$HOSTNAME$-$SERIAL$", "h", "0a1b2c", "h-$SERIAL$"},
        {"", nullptr, "", ""},
        {nullptr, nullptr, "", "USB Hub"},
    };
    for (const Case& c : cases) {
        if (c.serverName)
            setProperty("ServerName", c.serverName);
        else
            removeProperty("ServerName");
        if (c.hostname)
            setProperty("Hostname", c.hostname);
        else
            removeProperty("Hostname");
        strcpy(serverSerial, c.serial);
        char name[128];
        serverNameText(name);
        EXPECT_EQ(name, c.expected) << (c.serverName ? c.serverName : "(unset)");
    }
}

// The buffer takes 127 characters and the NUL. The second half shows that the cut also holds for
// text that $HOSTNAME$ expands to.
TEST_F(ServerInfo, LongNamesAreCut) {
    setProperty("ServerName", std::string(200, 'x'));
    char name[128];
    serverNameText(name);
    EXPECT_EQ(std::string(name), std::string(127, 'x'));

    setProperty("ServerName", "$HOSTNAME$");
    setProperty("Hostname", std::string(300, 'h'));
    serverNameText(name);
    EXPECT_EQ(std::string(name), std::string(127, 'h'));
}

TEST_F(ServerInfo, NoticeLayout) {
    setProperty("ServerName", "Bench");
    setProperty("Skylatch", "1");
    setProperty("DisableSkylatch", "1"); // not looked at here
    setProperty("SkylatchId", "1112");
    setProperty("SkylatchPin", "21");
    strcpy(serverSerial, std::string(40, 's').c_str());
    uint8_t* notice = makeServerInfoNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(messageType(notice), MSG_SERVER_INFO);
    EXPECT_EQ(messageSize(notice), 192u);
    EXPECT_EQ(Bytes(notice + 1, notice + 29), Bytes(28, 0)) << "tag and address 0";
    const uint8_t* p = messagePayload(notice);
    EXPECT_STREQ(reinterpret_cast<const char*>(p), "Bench");
    EXPECT_EQ(Bytes(p + 5, p + 128), Bytes(123, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 128)), std::string(36, 's'))
        << "the serial is cut to fit its 37 bytes";
    EXPECT_EQ(Bytes(p + 164, p + 169), Bytes(5, 0));
    EXPECT_EQ(p[169], 1);
    EXPECT_EQ(p[170], 1);
    // The id is a base-58 number, where 1 is the digit zero and 2 is one, so 1112 is 1,
    // right-aligned in 16 bytes. The pin 21 is 1 * 58 + 0 = 58, big-endian in 4 bytes.
    Bytes id(16, 0);
    id[15] = 1;
    EXPECT_EQ(Bytes(p + 171, p + 187), id);
    EXPECT_EQ(Bytes(p + 187, p + 191), (Bytes{0, 0, 0, 58}));
    EXPECT_EQ(p[191], 0);
    freeMessage(notice);
}

TEST_F(ServerInfo, RelayFieldsZeroWhenNotDecodable) {
    setProperty("Skylatch", "1 ");
    setProperty("SkylatchId", "0OIl");
    setProperty("SkylatchPin", std::string(7, 'z'));
    uint8_t* notice = makeServerInfoNotice();
    const uint8_t* p = messagePayload(notice);
    EXPECT_EQ(p[170], 0);
    EXPECT_EQ(Bytes(p + 171, p + 191), Bytes(20, 0));
    freeMessage(notice);
}

} // namespace
