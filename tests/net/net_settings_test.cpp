// The network tunables come from the configuration file once, each key with its own default.
#include "config_file.h"
#include "net/transport/net_settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

// Fields left out of an expected record take the defaults of NetSettings, so each row also checks
// the keys it does not mention. 99999999999 exceeds 2147483647 and is clamped to it, while text
// that is no number yields 0.
TEST(NetSettings, FileValuesReachTheRecordAndAbsentKeysKeepTheirDefaults) {
    // Has to be set before the files are loaded, since one row refers to it.
    setenv("TL_TEST_PING", "12", 1);
    struct Case {
        const char* title;
        const char* file;
        NetSettings expected;
    } cases[] = {
        {"every key set",
         "RemoteAdmin=1\nPingTimeout=30\nTraceMsgs=1\nHideClientInfo=1\n",
         {.remoteAdmin = true, .pingTimeout = 30, .traceMsgs = true, .hideClientInfo = true}},
        // After a file that set everything: nothing of it is left over.
        {"no keys", "", {}},
        {"keys in any case; a bool is on only for 1",
         "remoteadmin=yes\nTRACEMSGS=true\n"
         "hideclientinfo=0\npingtimeout=4\n",
         {.pingTimeout = 4}},
        {"a number from the environment", "PingTimeout=${TL_TEST_PING}\n", {.pingTimeout = 12}},
        {"a number past 32 bits", "PingTimeout=99999999999\n", {.pingTimeout = INT32_MAX}},
        {"text that is no number", "PingTimeout=soon\n", {.pingTimeout = 0}},
    };
    // The rows depend on their order: the empty file must follow the one that sets every key.
    checkSettingsFromFiles(netSettings, loadNetSettings, cases, [](const Case& c) {
        EXPECT_EQ(netSettings.remoteAdmin, c.expected.remoteAdmin);
        EXPECT_EQ(netSettings.pingTimeout, c.expected.pingTimeout);
        EXPECT_EQ(netSettings.traceMsgs, c.expected.traceMsgs);
        EXPECT_EQ(netSettings.hideClientInfo, c.expected.hideClientInfo);
    });
    // Keeps the variable from leaking into later tests of the same process.
    unsetenv("TL_TEST_PING");
}
