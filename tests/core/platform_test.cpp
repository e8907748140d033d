/*
 * Checks platform detection by laying out the traces of each machine in a fake host root and
 * comparing what detection leaves in the global platformInfo. A row of platformCases gives the
 * files, the uname answers and the expected result; a row of defaultsByPlatform adds the values
 * that follow from the platform id. The root, the uname substitute and the log capture must be in
 * place before detectPlatform() runs, and the fixture puts the global state back afterwards. Plain
 * tests then cover the match between the tables, the real machine and the existence helpers.
 */
#include "captured_log.h"
#include "fake_root.h"

#include "core/platform.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Expected {
    uint32_t platformId;
    const char* hubName;
    const char* autoAttachDefault;
    bool isNas;
};

// A platform id used in platformCases needs a row here, or RecognisesTheMachine stops at its null
// check; a row here needs a case there, or EveryPlatformIdHasACase fails. Both tables therefore
// grow together.
const Expected defaultsByPlatform[] = {
    {PLATFORM_LINUX, "USB Hub", "1", false},
    {PLATFORM_DESKTOP, "Desktop Hub", "1", false},
    {PLATFORM_BEAGLEBONE, "Beagle Hub", "0", false},
    {PLATFORM_READYNAS, "ReadyNAS Hub", "1", true},
    {PLATFORM_TERRAMASTER, "TerraMaster Hub", "1", true},
    {PLATFORM_SYNOLOGY, "Synology Hub", "1", true},
    {PLATFORM_QNAP, "QNAP Hub", "1", true},
    {PLATFORM_RASPBERRY_PI, "Raspberry Hub", "0", false},
    {PLATFORM_ASUSTOR, "ASUSTOR Hub", "1", true},
    {PLATFORM_OPENWRT, "OpenWRT Hub", "0", false},
    {PLATFORM_DLINK_NAS, "D-Link Hub", "1", true},
};

// Contains neither the asustor nor the openwrt text that two platforms are recognised by, so rows
// using it are decided by files and by the machine name.
const char* const plainVersion = "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) "
                                 "(gcc-12 (Debian 12.2.0-14) 12.2.0) #1 SMP PREEMPT_DYNAMIC\n";

// The kind of entry matters to some markers: /usr/syno counts as Synology when it is a directory,
// while SynoAsPlainFileIsNoMarker puts a file there and expects plain Linux.
struct Entry {
    const char* path;
    const char* content; // null: a directory
};

struct PlatformCase {
    const char* name;
    const char* version; // content of /proc/version; null: no such file
    const char* release;
    const char* machine;
    std::vector<Entry> entries;
    uint32_t platformId;
    // Expected to follow the first two numbers of the release: 3.14.79 gives false although its
    // patch level is high, 3.15.0 and 4.4.0 give true, and a bare 3 gives false.
    bool kernelAbove314;
    bool hasAvahiServices;
    const char* warning; // the one warning logged, or null for none
    // Non-zero makes the substituted uname call fail with this error: EFAULT leads to the "error
    // 14 (Bad address)" warning. The default lets the other rows leave it out.
    int unameErrno = 0;
};

void PrintTo(const PlatformCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const dmiUuid = "/sys/class/dmi/id/product_uuid";
const char* const eeprom = "/sys/bus/i2c/devices/0-0050/eeprom";

// Rows with two markers fix which one wins: a DMI id over the EEPROM on x86_64, the EEPROM over
// rn_nml on armv7l, /usr/syno over log_tool, and an OpenWrt version text over /usr/syno. The four
// failure rows at the end also have /usr/syno, which would give PLATFORM_SYNOLOGY if detection
// went on; expecting PLATFORM_LINUX there proves that it stops at the defaults.
const PlatformCase platformCases[] = {
    {"PlainLinux",
     plainVersion,
     "6.1.0-18-amd64",
     "armv7l",
     {},
     PLATFORM_LINUX,
     true,
     false,
     nullptr},
    {"DesktopByDmiUuid",
     plainVersion,
     "6.1.0",
     "x86_64",
     {{dmiUuid, "abc\n"}},
     PLATFORM_DESKTOP,
     true,
     false,
     nullptr},
    {"DesktopByDmiSerial",
     plainVersion,
     "6.1.0",
     "i686",
     {{"/sys/class/dmi/id/product_serial", "X1\n"}},
     PLATFORM_DESKTOP,
     true,
     false,
     nullptr},
    {"DmiOnArmIsNotDesktop",
     plainVersion,
     "6.1.0",
     "aarch64",
     {{dmiUuid, "abc\n"}},
     PLATFORM_LINUX,
     true,
     false,
     nullptr},
    {"X86WithEepromAndDmiIsDesktop",
     plainVersion,
     "6.1.0",
     "x86_64",
     {{eeprom, "data"}, {dmiUuid, "abc\n"}},
     PLATFORM_DESKTOP,
     true,
     false,
     nullptr},
    {"X86WithEepromOnlyIsLinux",
     plainVersion,
     "6.1.0",
     "x86_64",
     {{eeprom, "data"}},
     PLATFORM_LINUX,
     true,
     false,
     nullptr},
    {"BeagleBone",
     plainVersion,
     "4.19.94-ti-r42",
     "armv7l",
     {{eeprom, "data"}},
     PLATFORM_BEAGLEBONE,
     true,
     false,
     nullptr},
    {"BeagleBoneBeforeReadyNas",
     plainVersion,
     "4.19.94",
     "armv7l",
     {{eeprom, "data"}, {"/usr/bin/rn_nml", "#!/bin/sh\n"}},
     PLATFORM_BEAGLEBONE,
     true,
     false,
     nullptr},
    {"ReadyNas",
     plainVersion,
     "4.4.218",
     "x86_64",
     {{"/usr/bin/rn_nml", "#!/bin/sh\n"}},
     PLATFORM_READYNAS,
     true,
     false,
     nullptr},
    {"TerraMaster",
     plainVersion,
     "4.4.180",
     "x86_64",
     {{"/sbin/nasips", ""}},
     PLATFORM_TERRAMASTER,
     true,
     false,
     nullptr},
    {"Synology",
     plainVersion,
     "4.4.59+",
     "x86_64",
     {{"/usr/syno", nullptr}},
     PLATFORM_SYNOLOGY,
     true,
     false,
     nullptr},
    {"SynologyWithLogToolIsSynology",
     plainVersion,
     "4.4.59+",
     "x86_64",
     {{"/usr/syno", nullptr}, {"/sbin/log_tool", ""}},
     PLATFORM_SYNOLOGY,
     true,
     false,
     nullptr},
    {"SynoAsPlainFileIsNoMarker",
     plainVersion,
     "4.4.59",
     "armv7l",
     {{"/usr/syno", "x"}},
     PLATFORM_LINUX,
     true,
     false,
     nullptr},
    {"Qnap",
     plainVersion,
     "5.10.60-qnap",
     "x86_64",
     {{"/sbin/log_tool", ""}},
     PLATFORM_QNAP,
     true,
     false,
     nullptr},
    {"RaspberryPiByRaspiConfig",
     plainVersion,
     "6.1.21-v8+",
     "aarch64",
     {{"/usr/bin/raspi-config", ""}},
     PLATFORM_RASPBERRY_PI,
     true,
     false,
     nullptr},
    {"RaspberryPiByCpuinfo",
     plainVersion,
     "6.1.21-v8+",
     "aarch64",
     {{"/proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\n\nHardware\t: BCM2835\n"
                        "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n"}},
     PLATFORM_RASPBERRY_PI,
     true,
     false,
     nullptr},
    {"CpuinfoWithoutRaspberryPi",
     plainVersion,
     "6.1.21",
     "aarch64",
     {{"/proc/cpuinfo", "processor\t: 0\nModel\t\t: Orange Pi\n"}},
     PLATFORM_LINUX,
     true,
     false,
     nullptr},
    {"AsustorByVersionText",
     "Linux version 5.13.x (root@asustor-builder) #1\n",
     "5.13.19",
     "x86_64",
     {},
     PLATFORM_ASUSTOR,
     true,
     false,
     nullptr},
    {"AsustorByAppCentral",
     plainVersion,
     "5.13.19",
     "x86_64",
     {{"/usr/local/AppCentral", nullptr}},
     PLATFORM_ASUSTOR,
     true,
     false,
     nullptr},
    {"OpenWrt",
     "Linux version 5.15.134 (builder@buildhost) (OpenWrt GCC 12.3.0) #0 SMP\n",
     "5.15.134",
     "mips",
     {},
     PLATFORM_OPENWRT,
     true,
     false,
     nullptr},
    {"OpenWrtInAnyCaseBeforeSynology",
     "Linux version 5.15 (gcc openwRT) #0\n",
     "5.15.0",
     "x86_64",
     {{"/usr/syno", nullptr}},
     PLATFORM_OPENWRT,
     true,
     false,
     nullptr},
    {"DlinkNas",
     plainVersion,
     "3.10.14",
     "armv7l",
     {{"/mnt/HD/HD_a2/Nas_Prog", nullptr}},
     PLATFORM_DLINK_NAS,
     false,
     false,
     nullptr},
    {"Kernel3_14_79", plainVersion, "3.14.79", "armv7l", {}, PLATFORM_LINUX, false, false, nullptr},
    {"Kernel3_15_0", plainVersion, "3.15.0", "armv7l", {}, PLATFORM_LINUX, true, false, nullptr},
    {"Kernel4_4_0", plainVersion, "4.4.0", "armv7l", {}, PLATFORM_LINUX, true, false, nullptr},
    {"KernelMajorOnly", plainVersion, "3", "armv7l", {}, PLATFORM_LINUX, false, false, nullptr},
    {"KernelReleaseEmpty", plainVersion, "", "armv7l", {}, PLATFORM_LINUX, false, false, nullptr},
    {"AvahiServicesDirectory",
     plainVersion,
     "6.1.0",
     "armv7l",
     {{"/etc/avahi/services", nullptr}},
     PLATFORM_LINUX,
     true,
     true,
     nullptr},
    {"AvahiServicesAsFile",
     plainVersion,
     "6.1.0",
     "armv7l",
     {{"/etc/avahi/services", ""}},
     PLATFORM_LINUX,
     true,
     false,
     nullptr},
    {"NoProcVersionGivesDefaults",
     nullptr,
     "6.1.0",
     "x86_64",
     {{"/usr/syno", nullptr}, {"/etc/avahi/services", nullptr}},
     PLATFORM_LINUX,
     false,
     false,
     "Warning, error 2 (No such file or directory) opening /proc/version, using defaults"},
    {"UnreadableProcVersionGivesDefaults",
     nullptr,
     "6.1.0",
     "x86_64",
     {{"/proc/version", nullptr}, {"/usr/syno", nullptr}},
     PLATFORM_LINUX,
     false,
     false,
     "Warning, error 21 (Is a directory) parsing /proc/version, using defaults"},
    {"EmptyProcVersionGivesDefaults",
     "",
     "6.1.0",
     "x86_64",
     {{"/usr/syno", nullptr}},
     PLATFORM_LINUX,
     false,
     false,
     "Warning, error 0 (Success) parsing /proc/version, using defaults"},
    {"FailingUnameGivesDefaults",
     plainVersion,
     "",
     "",
     {{"/usr/syno", nullptr}},
     PLATFORM_LINUX,
     false,
     false,
     "Warning, error 14 (Bad address) calling uname, using defaults",
     EFAULT},
};

class PlatformDetection : public testing::TestWithParam<PlatformCase> {
  protected:
    // Runs even when the test stops at an ASSERT, so one case's uname answers and platformInfo
    // don't reach the next test.
    void TearDown() override {
        setUnameForTesting(nullptr, nullptr);
        platformInfo = saved;
    }
    // Copied while the fixture is constructed, which is before the test body lets detectPlatform()
    // overwrite the global.
    PlatformInfo saved = platformInfo;
};

TEST_P(PlatformDetection, RecognisesTheMachine) {
    const PlatformCase& c = GetParam();
    FakeRoot root;
    // A null version leaves the file out, which tests the open failure.
    // UnreadableProcVersionGivesDefaults also has null here and lets its entries make
    // /proc/version a directory: that opens but cannot be read, hence error 21.
    if (c.version) root.writeFile("/proc/version", c.version);
    for (const Entry& entry : c.entries) {
        // Tests the pointer, so a file without content is still a file and only null makes a
        // directory.
        if (entry.content)
            root.writeFile(entry.path, entry.content);
        else
            root.makeDirectory(entry.path);
    }
    setUnameForTesting(c.release, c.machine, c.unameErrno);
    CapturedLog log;

    detectPlatform();

    EXPECT_EQ(platformInfo.platformId, c.platformId);
    const Expected* expected = nullptr;
    for (const Expected& e : defaultsByPlatform) {
        if (e.platformId == c.platformId) expected = &e;
    }
    // A fatal check, because the next lines dereference the pointer.
    ASSERT_NE(expected, nullptr);
    EXPECT_STREQ(platformInfo.hubName, expected->hubName);
    EXPECT_STREQ(platformInfo.autoAttachDefault, expected->autoAttachDefault);
    EXPECT_EQ(platformInfo.isNas, expected->isNas);
    EXPECT_TRUE(platformInfo.autoprobeSupported);
    EXPECT_EQ(platformInfo.kernelAbove314, c.kernelAbove314);
    EXPECT_EQ(platformInfo.hasAvahiServices, c.hasAvahiServices);
    // With a warning expected, the log must have that line; otherwise a single logged line of any
    // level fails the case.
    if (c.warning)
        EXPECT_TRUE(log.hasLine("LOG_WARNING", c.warning)) << log.text();
    else
        EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Machines, PlatformDetection, testing::ValuesIn(platformCases),
                         [](const testing::TestParamInfo<PlatformCase>& info) {
                             // Becomes the last part of the test name, as in
                             // Machines/PlatformDetection.RecognisesTheMachine/Qnap. googletest
                             // wants such names unique and made of letters, digits and
                             // underscores, hence Kernel3_14_79 without dots.
                             return std::string(info.param.name);
                         });

TEST(PlatformTable, EveryPlatformIdHasACase) {
    for (const Expected& e : defaultsByPlatform) {
        bool found = false;
        for (const PlatformCase& c : platformCases)
            found = found || c.platformId == e.platformId;
        EXPECT_TRUE(found) << "platform " << e.platformId;
    }
}

// No fake root and no substituted uname here, so the host's own files are read. The checks are
// non-fatal, which lets the last line restore platformInfo even after a failure.
TEST(PlatformMarkers, RealMachineIsReadWithoutWarnings) {
    PlatformInfo saved = platformInfo;
    CapturedLog log;
    detectPlatform();
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(platformInfo.kernelAbove314); // any kernel that builds this is newer
    EXPECT_NE(platformInfo.hubName, nullptr);
    platformInfo = saved;
}

TEST(PlatformMarkers, ExistenceTestsGoThroughTheHostRoot) {
    FakeRoot root;
    root.writeFile("/sbin/tool", "");
    root.makeDirectory("/usr/share/real");
    // Relative targets resolve beside the link and so stay inside the fake root; an absolute one
    // would lead to the host's own tree.
    root.makeSymlink("/usr/share/link", "real");
    root.makeSymlink("/usr/share/dangling", "nowhere");

    EXPECT_TRUE(fileExists("/sbin/tool"));
    // fileExists means that something is there, be it a file or a directory. Both helpers look at
    // a link's target, so the dangling link counts as missing and the link to real as a directory.
    EXPECT_TRUE(fileExists("/usr/share/real"));
    EXPECT_FALSE(fileExists("/sbin/missing"));
    EXPECT_FALSE(fileExists("/usr/share/dangling"));
    EXPECT_FALSE(directoryExists("/sbin/tool"));
    EXPECT_TRUE(directoryExists("/usr/share/real"));
    EXPECT_TRUE(directoryExists("/usr/share/link"));
    EXPECT_FALSE(directoryExists("/usr/share/dangling"));
}

} // namespace
