/*
 * Tests how the server gets its serial number, from small text checks through each single source
 * up to the choice between them, and then the random UUID bytes. The sources are read from a fake
 * host root: a network interface's MAC address, DMI, cpuinfo, the ReadyNAS tool and an EEPROM.
 * They answer with an optional text; loadServerSerial() picks one by platformInfo.platformId,
 * falls back to the MAC address where a source has nothing usable, and writes the global
 * serverSerial. The fixture for that choice puts both globals back.
 */
#include "captured_log.h"
#include "fake_root.h"

#include "core/platform.h"
#include "core/server_serial.h"
#include "core/text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using Serial = std::optional<std::string>;

TEST(SerialText, AllZeros) {
    EXPECT_FALSE(isAllZeros(""));
    EXPECT_TRUE(isAllZeros("0"));
    EXPECT_TRUE(isAllZeros("000000000000"));
    EXPECT_FALSE(isAllZeros("000000000010"));
    // The colon counts as a character other than zero, so a caller has to strip an address before
    // asking.
    EXPECT_FALSE(isAllZeros("00:00"));
}

TEST(SerialText, InterfaceNames) {
    for (const char* name :
         {"enp3s0", "eth0", "e", "wlan0", "wlp2s0", "mlan0", "mlan", "ppp0", "p2p1"})
        EXPECT_TRUE(isNetInterfaceName(name)) << name;
    // ppp0.2 differs from the accepted ppp0 by its suffix alone, so a dot rules a name out; mlx0
    // against mlan0 shows that starting with ml is not enough.
    for (const char* name :
         {".", "..", "lo", "docker0", "br0", "virbr0", "p1.5", "ppp0.2", "mlx0", "tun0", ""})
        EXPECT_FALSE(isNetInterfaceName(name)) << name;
}

struct Interface {
    const char* name;
    const char* address; // content of the address file; null: no such file
};

// Interfaces laid out as sysfs does: class entries link to the device directories.
void addInterfaces(FakeRoot& root, const std::vector<Interface>& interfaces) {
    // Made even for an empty list: NoInterfaces then tests a class directory with nothing in it,
    // and NoNetClassDirectory the missing one.
    root.makeDirectory("/sys/class/net");
    for (const Interface& i : interfaces) {
        std::string device = std::string("/sys/devices/virtual/net/") + i.name;
        root.makeDirectory(device);
        if (i.address) root.writeFile(device + "/address", i.address);
        // The target is relative to /sys/class/net: two steps up lead to /sys, then down to
        // devices/virtual/net. It stays inside the fake root, where an absolute target would be
        // looked up from the real one.
        root.makeSymlink(std::string("/sys/class/net/") + i.name,
                         std::string("../../devices/virtual/net/") + i.name);
    }
}

struct MacCase {
    const char* name;
    std::vector<Interface> interfaces;
    Serial expected;
};

void PrintTo(const MacCase& c, std::ostream* os) {
    *os << c.name;
}

class MacSerial : public testing::TestWithParam<MacCase> {};

TEST_P(MacSerial, FirstSuitableInterfaceInNameOrder) {
    FakeRoot root;
    addInterfaces(root, GetParam().interfaces);
    EXPECT_EQ(readMacSerial(), GetParam().expected);
}

// AllZerosSkipped lists its interfaces out of order. By name come docker0, which is unsuitable,
// enp3s0, whose address is zero, and eth0, which wins before wlan0 and loses its colons:
// 52:54:00:12:34:56 becomes 525400123456. NoAddressFileSkipped passes over eaa without a file and
// eth1 with a blank line, and takes mlan0.
const MacCase macCases[] = {
    {"LoopbackAndBridgeOnly",
     {{"lo", "00:00:00:00:00:00\n"}, {"docker0", "02:42:ac:11:00:01\n"}},
     std::nullopt},
    {"AllZerosSkipped",
     {{"wlan0", "a4:5e:60:01:02:03\n"},
      {"eth0", "52:54:00:12:34:56\n"},
      {"enp3s0", "00:00:00:00:00:00\n"},
      {"docker0", "02:42:ac:11:00:01\n"}},
     "525400123456"},
    {"NoAddressFileSkipped",
     {{"eaa", nullptr}, {"eth1", "\n"}, {"mlan0", "d8:3a:dd:00:00:07\n"}},
     "d83add000007"},
    {"DottedPNameSkipped",
     {{"p1.5", "aa:bb:cc:dd:ee:01\n"}, {"ppp0", "aa:bb:cc:dd:ee:02\n"}},
     "aabbccddee02"},
    {"NoInterfaces", {}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Trees, MacSerial, testing::ValuesIn(macCases),
                         [](const testing::TestParamInfo<MacCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(MacSerialTree, NoNetClassDirectory) {
    FakeRoot root;
    EXPECT_EQ(readMacSerial(), std::nullopt);
}

TEST(DmiSerial, Sources) {
    {
        FakeRoot root;
        root.writeFile("/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4d4e31\n");
        root.writeFile("/sys/class/dmi/id/product_serial", "IGNORED\n");
        EXPECT_EQ(readDmiSerial(), "4c4c4544-0042-3510-8052-b4c04f4d4e31");
    }
    {
        FakeRoot root; // an empty uuid file decides: no result, the serial is not read
        root.writeFile("/sys/class/dmi/id/product_uuid", "");
        root.writeFile("/sys/class/dmi/id/product_serial", "IGNORED\n");
        EXPECT_EQ(readDmiSerial(), std::nullopt);
    }
    {
        FakeRoot root;
        // Spaces are dropped and a tab ends the text: PF, then 2AB, and C3D is not reached.
        root.writeFile("/sys/class/dmi/id/product_serial", " PF 2AB\tC3D\n");
        EXPECT_EQ(readDmiSerial(), "PF2AB");
    }
    {
        FakeRoot root;
        // Forty digits and three spaces give 36 characters. The spaces are dropped before the
        // limit counts, as otherwise 33 digits would be left.
        root.writeFile("/sys/class/dmi/id/product_serial",
                       "0123456789 0123456789 0123456789 0123456789\r\n");
        EXPECT_EQ(readDmiSerial(), "012345678901234567890123456789012345");
    }
    {
        FakeRoot root;
        EXPECT_EQ(readDmiSerial(), std::nullopt);
    }
}

struct CpuinfoCase {
    const char* name;
    const char* cpuinfo; // null: no /proc/cpuinfo
    Serial expected;
};

void PrintTo(const CpuinfoCase& c, std::ostream* os) {
    *os << c.name;
}

class CpuSerial : public testing::TestWithParam<CpuinfoCase> {};

TEST_P(CpuSerial, FirstSerialLine) {
    FakeRoot root;
    if (GetParam().cpuinfo) root.writeFile("/proc/cpuinfo", GetParam().cpuinfo);
    EXPECT_EQ(readCpuSerial(), GetParam().expected);
}

// The first line beginning with Serial decides, good or bad: FirstSerialLineWins gives 1111, and
// SerialWithoutColon gives no result although a later line has 4444. Blanks around the colon are
// not part of the value, and the last line needs no newline.
const CpuinfoCase cpuinfoCases[] = {
    {"RaspberryPi",
     "processor\t: 0\nHardware\t: BCM2835\nRevision\t: c03114\nSerial\t\t: 10000000a1b2c3d4\n"
     "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n",
     "10000000a1b2c3d4"},
    {"FirstSerialLineWins", "Serial\t: 1111\nSerial\t: 2222\n", "1111"},
    {"LastLineWithoutNewline", "Serial\t: 3333", "3333"},
    {"NoSerialLine", "processor\t: 0\nmodel name\t: ARMv7\n", std::nullopt},
    {"NoFile", nullptr, std::nullopt},
    {"SerialWithoutColon", "Serial number unknown\nSerial\t: 4444\n", std::nullopt},
    {"NothingAfterColon", "Serial\t:\n", ""},
    {"ColonAtEndOfFile", "Serial:", ""},
    {"OnlyBlankAfterColon", "Serial : \n", ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, CpuSerial, testing::ValuesIn(cpuinfoCases),
                         [](const testing::TestParamInfo<CpuinfoCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(NasSystemSerial, ToolOutput) {
    {
        FakeRoot root;
        // This script takes the tool's place and is really run: it saves its arguments in a file
        // beside itself for the check below, then prints two Serial elements, of which the first
        // must win.
        root.writeScript("/usr/bin/rn_nml",
                         "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
                         "echo '<systeminfo>'\n"
                         "echo '  <Model>RN214</Model>'\n"
                         "echo '  <Serial>3FA1234B5678C</Serial><Other>x</Other>'\n"
                         "echo '  <Serial>SECOND</Serial>'\n");
        EXPECT_EQ(readNasSystemSerial(), "3FA1234B5678C");
        FILE* args = fopen(root.path("/usr/bin/args").c_str(), "r");
        ASSERT_NE(args, nullptr);
        char line[64] = "";
        ASSERT_NE(fgets(line, sizeof line, args), nullptr);
        fclose(args);
        EXPECT_STREQ(line, "-g systeminfo\n");
    }
    {
        FakeRoot root; // both tags on one line, the closing one only on the next
        // No line has an opening tag with a closing tag after it: the first two have one tag each,
        // and the third has them in reverse order. The output is thus matched line by line.
        root.writeScript("/usr/bin/rn_nml", "echo '<Serial>AB'\necho '</Serial>'\n"
                                            "echo '</Serial>x<Serial>'\n");
        EXPECT_EQ(readNasSystemSerial(), std::nullopt);
    }
    {
        FakeRoot root;
        EXPECT_EQ(readNasSystemSerial(), std::nullopt);
    }
}

TEST(EepromSerial, TwelveBytesAtOffsetSixteen) {
    {
        FakeRoot root;
        // Four header bytes and twelve characters fill offsets 0 to 15, the serial takes 16 to 27,
        // and the text after it is ignored. The literal is split after \xee because a hex escape
        // takes in as many hex digits as follow, and A335B would be read as part of it.
        root.writeFile("/sys/bus/i2c/devices/0-0050/eeprom", std::string("\xaa\x55\x33\xee"
                                                                         "A335BNLT00C0") +
                                                                 "1234BBBK5678rest");
        EXPECT_EQ(readEepromSerial(), "1234BBBK5678");
    }
    {
        FakeRoot root;
        // Sixteen bytes and eleven more: 27 where 28 are needed, so a serial one byte short is
        // refused, not returned cut.
        root.writeFile("/sys/bus/i2c/devices/0-0050/eeprom", "0123456789abcdef12345678901");
        EXPECT_EQ(readEepromSerial(), std::nullopt);
    }
    {
        FakeRoot root;
        EXPECT_EQ(readEepromSerial(), std::nullopt);
    }
}

struct SelectionCase {
    const char* name;
    uint32_t platformId;
    std::vector<std::pair<const char*, std::string>> files;
    std::vector<Interface> interfaces;
    Serial expected; // null: no serial
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Interface> oneMac = {{"eth0", "52:54:00:12:34:56\n"}};
const std::string piCpuinfo = "Hardware\t: BCM2835\nSerial\t\t: 10000000a1b2c3d4\n";
const std::string zeroCpuinfo = "Hardware\t: BCM2835\nSerial\t\t: 0000000000000000\n";
const char* const uuidPath = "/sys/class/dmi/id/product_uuid";
const char* const eepromPath = "/sys/bus/i2c/devices/0-0050/eeprom";
const std::string eepromHeader = "\xaa\x55\x33\xee"
                                 "A335BNLT00C0";

// The common fallback is the MAC address. It replaces a missing or all-zero serial, and on a
// desktop also three placeholder values, though a placeholder is kept when no address exists. On
// PLATFORM_LINUX the address comes first, and the prefixes b8:27:eb and dc:a6:32 let a usable CPU
// serial replace it; a zero or blank one leaves b827eb112233. PLATFORM_SYNOLOGY with the same
// files keeps the address.
const SelectionCase selectionCases[] = {
    {"DesktopDmiUuid",
     PLATFORM_DESKTOP,
     {{uuidPath, "4c4c4544-0042-3510-8052-b4c04f4d4e31\n"}},
     oneMac,
     "4c4c4544-0042-3510-8052-b4c04f4d4e31"},
    {"DesktopPlaceholderUuid1",
     PLATFORM_DESKTOP,
     {{uuidPath, "03000200-0400-0500-0006-000700080009\n"}},
     oneMac,
     "525400123456"},
    {"DesktopPlaceholderUuid2",
     PLATFORM_DESKTOP,
     {{uuidPath, "00020003-0004-0005-0006-000700080009\n"}},
     oneMac,
     "525400123456"},
    {"DesktopPlaceholderSerial",
     PLATFORM_DESKTOP,
     {{"/sys/class/dmi/id/product_serial", "123456789\n"}},
     oneMac,
     "525400123456"},
    {"DesktopPlaceholderWithoutMacStays",
     PLATFORM_DESKTOP,
     {{uuidPath, "03000200-0400-0500-0006-000700080009\n"}},
     {},
     "03000200-0400-0500-0006-000700080009"},
    {"DesktopWithoutDmi", PLATFORM_DESKTOP, {}, oneMac, "525400123456"},
    {"BeagleBoneEeprom",
     PLATFORM_BEAGLEBONE,
     {{eepromPath, eepromHeader + "1234BBBK5678"}},
     oneMac,
     "1234BBBK5678"},
    {"BeagleBoneZeroEeprom",
     PLATFORM_BEAGLEBONE,
     {{eepromPath, eepromHeader + "000000000000"}},
     oneMac,
     "525400123456"},
    {"ReadyNas",
     PLATFORM_READYNAS,
     {{"/usr/bin/rn_nml", "#!/bin/sh\necho '<Serial>3FA1234B5678C</Serial>'\n"}},
     oneMac,
     "3FA1234B5678C"},
    {"ReadyNasWithoutTool", PLATFORM_READYNAS, {}, oneMac, "525400123456"},
    {"RaspberryPiCpuSerial",
     PLATFORM_RASPBERRY_PI,
     {{"/proc/cpuinfo", piCpuinfo}},
     oneMac,
     "10000000a1b2c3d4"},
    {"RaspberryPiZeroCpuSerial",
     PLATFORM_RASPBERRY_PI,
     {{"/proc/cpuinfo", zeroCpuinfo}},
     oneMac,
     "525400123456"},
    {"RaspberryPiEmptyCpuSerial",
     PLATFORM_RASPBERRY_PI,
     {{"/proc/cpuinfo", "Serial\t:\n"}},
     oneMac,
     "525400123456"},
    {"LinuxPiMacTakesCpuSerial",
     PLATFORM_LINUX,
     {{"/proc/cpuinfo", piCpuinfo}},
     {{"eth0", "b8:27:eb:11:22:33\n"}},
     "10000000a1b2c3d4"},
    {"LinuxPi4MacTakesCpuSerial",
     PLATFORM_LINUX,
     {{"/proc/cpuinfo", piCpuinfo}},
     {{"eth0", "dc:a6:32:11:22:33\n"}},
     "10000000a1b2c3d4"},
    {"LinuxPiMacWithoutSerialLine",
     PLATFORM_LINUX,
     {{"/proc/cpuinfo", "Hardware\t: BCM2835\n"}},
     {{"eth0", "b8:27:eb:11:22:33\n"}},
     "b827eb112233"},
    {"LinuxPiMacKeepsMacOverZeroCpuSerial",
     PLATFORM_LINUX,
     {{"/proc/cpuinfo", zeroCpuinfo}},
     {{"eth0", "b8:27:eb:11:22:33\n"}},
     "b827eb112233"},
    {"LinuxPiMacKeepsMacOverEmptyCpuSerial",
     PLATFORM_LINUX,
     {{"/proc/cpuinfo", "Serial\t: \n"}},
     {{"eth0", "b8:27:eb:11:22:33\n"}},
     "b827eb112233"},
    {"LinuxOtherMacIgnoresCpuSerial",
     PLATFORM_LINUX,
     {{"/proc/cpuinfo", piCpuinfo}},
     oneMac,
     "525400123456"},
    {"OtherPlatformPiMacKeepsMac",
     PLATFORM_SYNOLOGY,
     {{"/proc/cpuinfo", piCpuinfo}},
     {{"eth0", "b8:27:eb:11:22:33\n"}},
     "b827eb112233"},
    {"NothingFound", PLATFORM_LINUX, {}, {{"lo", "00:00:00:00:00:00\n"}}, std::nullopt},
};

class SerialSelection : public testing::TestWithParam<SelectionCase> {
  protected:
    void TearDown() override {
        platformInfo = savedPlatform;
        memcpy(serverSerial, savedSerial, sizeof serverSerial);
    }
    PlatformInfo savedPlatform = platformInfo;
    // An array cannot be copied by a member initializer as savedPlatform is, so it stays unset
    // until SetUp() fills it.
    char savedSerial[sizeof serverSerial];
    void SetUp() override { memcpy(savedSerial, serverSerial, sizeof serverSerial); }
};

TEST_P(SerialSelection, ByPlatform) {
    const SelectionCase& c = GetParam();
    FakeRoot root;
    for (const auto& [path, content] : c.files) {
        // On a ReadyNAS loadServerSerial() runs rn_nml, which needs the execute permission.
        if (content.starts_with("#!"))
            root.writeFile(path, content, 0755);
        else
            root.writeFile(path, content);
    }
    addInterfaces(root, c.interfaces);
    platformInfo.platformId = c.platformId;
    // A known text in the destination shows whether it was written: without a serial, the function
    // must return false and leave it.
    copyText(serverSerial, "unchanged");

    bool found = loadServerSerial();

    EXPECT_EQ(found, c.expected.has_value());
    EXPECT_STREQ(serverSerial, c.expected ? c.expected->c_str() : "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Machines, SerialSelection, testing::ValuesIn(selectionCases),
                         [](const testing::TestParamInfo<SelectionCase>& info) {
                             return std::string(info.param.name);
                         });

// Reads the host's own generator. Zeroed buffers make a call that writes nothing fail the first
// comparison; a generator that repeated itself would fail the second.
TEST(RandomUuid, KernelGeneratorGivesFreshBytes) {
    uint8_t first[16] = {}, second[16] = {}, zero[16] = {};
    randomUuidBytes(first);
    randomUuidBytes(second);
    EXPECT_NE(memcmp(first, zero, 16), 0);
    EXPECT_NE(memcmp(first, second, 16), 0);
    EXPECT_EQ(first[6] >> 4, 4); // version 4: the dashes were skipped, the pairs kept in order
}

TEST(RandomUuid, ConvertsTheTextInOrder) {
    FakeRoot root;
    // The pairs are distinct, so a shifted or swapped one shows: the dash after 33 is skipped and
    // 44 becomes byte 4.
    root.writeFile("/proc/sys/kernel/random/uuid", "00112233-4455-6677-8899-aabbccddeeff\n");
    uint8_t bytes[16] = {};
    randomUuidBytes(bytes);
    const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(bytes, expected, 16), 0);
}

TEST(RandomUuid, FailuresLeaveTheDestination) {
    // The third text is wrong only in its last pair, after fifteen convertible bytes, so
    // conversion has to be complete before anything is copied out. The fourth has 36 characters
    // like a real UUID but no dashes, so length alone is not enough.
    struct {
        const char* content; // null: no generator
        const char* message;
    } cases[] = {
        {nullptr, "Error opening uuid generator"},
        {"00112233-4455-6677", "Error obtaining generated uuid"},
        {"00112233-4455-6677-8899-aabbccddeexx", "Error obtaining generated uuid"},
        {"001122334455667788990011223344556677", "Error obtaining generated uuid"},
    };
    for (const auto& c : cases) {
        FakeRoot root;
        if (c.content) root.writeFile("/proc/sys/kernel/random/uuid", c.content);
        CapturedLog log;
        uint8_t bytes[16];
        // A filler that occurs in none of the texts, so a single written byte is seen.
        memset(bytes, 0x5a, sizeof bytes);
        randomUuidBytes(bytes);
        for (uint8_t b : bytes)
            EXPECT_EQ(b, 0x5a);
        EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.message)) << log.text();
    }
}

} // namespace
