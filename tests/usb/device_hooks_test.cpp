/*
 * Checks how a hook command is chosen for a device and how it is then carried out. findDeviceHook
 * picks the command from configuration keys and built-ins, and runDeviceHook takes a command
 * directly. Writes to bConfigurationValue become usbfs calls and power_cycle_port acts on the hub;
 * other commands go to a shell with their placeholders filled in. The return value, exit status,
 * log and simulated usbfs show which way was taken. The shell path and the power-cycle delay are
 * process-wide, so a test that changes them puts them back before it ends.
 */
#include "captured_log.h"
#include "core/config_store.h"
#include "core/event_command.h"
#include "transfer_world.h"
#include "usb/binding/device_hooks.h"
#include "usb/devices/device_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Both level names are padded to eleven characters, the form in which hasLine is given them.
const char* const INFO = "LOG_INFO   ";
const char* const ERROR = "LOG_ERR    ";

// Configuration keys set by a test, removed again afterwards.
class Keys {
  public:
    // Deletes the keys outright; a value that a key had before the test does not come back.
    ~Keys() {
        for (const std::string& key : keys)
            removeProperty(key);
    }
    void set(const std::string& key, const std::string& value) {
        // A failed ASSERT leaves only this function: the key is then not recorded for removal, and
        // the test goes on.
        ASSERT_TRUE(setProperty(key, value));
        keys.push_back(key);
    }

  private:
    std::vector<std::string> keys;
};

// A directory of its own for each test, deleted with all its contents when the object goes.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/tlhooksXXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string read(const std::string& name) const {
        // Binary, since the files read may hold NUL bytes. A file that is missing reads as an
        // empty string.
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string path;
};

// The words a command was run with, as NUL-separated bytes written by printf.
std::vector<std::string> splitNul(const std::string& bytes) {
    std::vector<std::string> words;
    size_t start = 0;
    // A word counts only once its NUL is found, so bytes after the last NUL are dropped. Empty
    // words are kept: "a", NUL, NUL gives "a" and "".
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(bytes.substr(start, end - start));
    return words;
}

struct LookupCase {
    const char* title;
    std::vector<std::pair<std::string, std::string>> keys;
    const char* hookKey;
    uint16_t vendor;
    uint16_t product;
    // Some built-ins look for a word in this text, ignoring case. Null stands for a device without
    // one, and then none of those can match.
    const char* productText;
    int result;
    std::string executedLine; // the info line of the command that ran; empty: none ran
};

TEST(DeviceHooks, LookupOrder) {
    // Together the cases fix the order: model key, built-in for the device, vendor key, the
    // vendor-wide Apple command, plain key. The first one found wins, and an empty value still
    // counts as found, so it hides the keys below it. The shell's ":" does nothing and succeeds,
    // so the word after it only tells in the log which key was used. The log shows the key as it
    // was looked up, not as it was stored.
    const LookupCase cases[] = {
        {"nothing configured", {}, "onReset", 0x1234, 0x5678, nullptr, HOOK_NONE, ""},
        {"plain key",
         {{"onReset", ": plain"}},
         "onReset",
         0x1234,
         0x5678,
         nullptr,
         HOOK_HANDLED,
         "Executed \": plain\" for onReset"},
        {"model key first",
         {{"onReset", ": plain"}, {"onReset.1234", ": vendor"}, {"onReset.1234.5678", ": model"}},
         "onReset",
         0x1234,
         0x5678,
         nullptr,
         HOOK_HANDLED,
         "Executed \": model\" for onReset.1234.5678"},
        {"vendor key before plain",
         {{"onReset", ": plain"}, {"onReset.1234", ": vendor"}},
         "onReset",
         0x1234,
         0x9999,
         nullptr,
         HOOK_HANDLED,
         "Executed \": vendor\" for onReset.1234"},
        {"keys compared without case, ids in lower case",
         {{"ONRESET.ABCD.00EF", ": upper"}},
         "onReset",
         0xabcd,
         0x00ef,
         nullptr,
         HOOK_HANDLED,
         "Executed \": upper\" for onReset.abcd.00ef"},
        {"an empty value counts as set",
         {{"onClearHalt.1234.5678", ""}, {"onClearHalt", ": plain"}},
         "onClearHalt",
         0x1234,
         0x5678,
         nullptr,
         HOOK_HANDLED,
         "Executed \"\" for onClearHalt.1234.5678"},
        {"the value is used raw",
         {{"onResetEp", "true ${HOME}"}},
         "onResetEp",
         0x1234,
         0x5678,
         nullptr,
         HOOK_HANDLED,
         "Executed \"true ${HOME}\" for onResetEp"},
        {"a driving wheel in capitals takes the built-in over vendor and plain keys",
         {{"onReset", ": plain"}, {"onReset.046d", ": vendor"}},
         "onReset",
         0x046d,
         0xc294,
         "Logitech DRIVING Force",
         HOOK_HANDLED,
         "Executed \"\" for onReset.046d.c294"},
        {"another device of the vendor uses the vendor key",
         {{"onReset", ": plain"}, {"onReset.046d", ": vendor"}},
         "onReset",
         0x046d,
         0xc31c,
         "USB Keyboard",
         HOOK_HANDLED,
         "Executed \": vendor\" for onReset.046d"},
        {"without a product text no product word matches",
         {{"onReset", ": plain"}},
         "onReset",
         0x046d,
         0xc294,
         nullptr,
         HOOK_HANDLED,
         "Executed \": plain\" for onReset"},
        {"044f matches wheel only",
         {{"onReset", ": plain"}},
         "onReset",
         0x044f,
         0xb65d,
         "Thrustmaster Driving",
         HOOK_HANDLED,
         "Executed \": plain\" for onReset"},
        {"044f wheel",
         {},
         "onReset",
         0x044f,
         0xb65d,
         "T150 Racing Wheel",
         HOOK_HANDLED,
         "Executed \"\" for onReset.044f.b65d"},
        {"built-in model, hook key compared without case",
         {{"onReset", ": plain"}},
         "ONRESET",
         0x9886,
         0x0001,
         nullptr,
         HOOK_HANDLED,
         "Executed \"\" for ONRESET.9886.0001"},
        {"a built-in belongs to its own hook key",
         {},
         "onBind",
         0x9886,
         0x0001,
         nullptr,
         HOOK_NONE,
         ""},
        {"the model key overrides a built-in",
         {{"onBind.05ac.1293", ": model"}},
         "onBind",
         0x05ac,
         0x1293,
         nullptr,
         HOOK_HANDLED,
         "Executed \": model\" for onBind.05ac.1293"},
        {"the vendor key wins over the vendor-wide Apple command",
         {{"onBind.05ac", ": vendor"}},
         "onBind",
         0x05ac,
         0x12a8,
         nullptr,
         HOOK_HANDLED,
         "Executed \": vendor\" for onBind.05ac"},
        {"the Apple command ranks above the plain key only for its hook keys",
         {{"onReset", ": plain"}},
         "onReset",
         0x05ac,
         0x12a8,
         nullptr,
         HOOK_HANDLED,
         "Executed \": plain\" for onReset"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.title);
        // Lives for one case only, so a key set for one lookup cannot answer the next.
        Keys keys;
        for (const auto& [key, value] : c.keys)
            keys.set(key, value);
        CapturedLog log;
        EXPECT_EQ(findDeviceHook(c.hookKey, c.vendor, c.product, c.productText, "/sys/x", 7,
                                 nullptr, nullptr, 0, nullptr),
                  c.result);
        // HOOK_NONE cases must not have run anything, so the check is that no such line exists.
        if (c.executedLine.empty())
            EXPECT_EQ(log.text().find("Executed"), std::string::npos) << log.text();
        else
            EXPECT_TRUE(log.hasLine(INFO, c.executedLine)) << log.text();
    }
}

// The built-in configuration commands become usbfs calls; with no device at the address the
// set-configuration fails, which shows which command was chosen without a shell.
TEST(DeviceHooks, BuiltInConfigurationCommands) {
    // A manager with no device added: the set-configuration for address 999 ends in ENODEV, 19.
    DeviceManagerFixture world;
    struct Case {
        const char* title;
        std::vector<std::pair<std::string, std::string>> keys;
        const char* hookKey;
        uint16_t product;
        const char* errorLine;
    } cases[] = {
        {"05ac:1293 is unconfigured when bound, over a vendor key",
         {{"onBind.05ac", ": vendor"}},
         "onBind",
         0x1293,
         "Call to syncSetConfig -1 Failed with err 19 (No such device)"},
        {"05ac:1293 takes its last configuration when enumerated",
         {},
         "onEnumeration",
         0x1293,
         "Call to syncSetConfig 3 Failed with err 19 (No such device)"},
        {"other Apple devices take their last configuration when bound",
         {{"onBind", ": plain"}},
         "onBind",
         0x12a8,
         "Call to syncSetConfig 3 Failed with err 19 (No such device)"},
    };
    // The length, 18, and the type, 1, of a device descriptor; the rest stays zero but for the
    // last byte.
    uint8_t descriptors[18] = {18, 1};
    // The "last configuration" is taken from this count, so 3 appears in the log; -1 there means
    // unconfigured.
    descriptors[17] = 3; // bNumConfigurations
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Keys keys;
        for (const auto& [key, value] : c.keys)
            keys.set(key, value);
        CapturedLog log;
        EXPECT_EQ(findDeviceHook(c.hookKey, 0x05ac, c.product, nullptr, "/sys/x", 999, descriptors,
                                 nullptr, 0, nullptr),
                  HOOK_FAILED);
        EXPECT_TRUE(log.hasLine(ERROR, c.errorLine)) << log.text();
        // A built-in that fails must not fall back to the vendor or plain key, whose command would
        // log this word.
        EXPECT_EQ(log.text().find("Executed"), std::string::npos) << log.text();
    }
    CapturedLog log;
    // This model asks for configuration 4 although the descriptor counts 3, so the number is fixed
    // and not derived.
    EXPECT_EQ(findDeviceHook("onEnumeration", 0x04e8, 0x6877, nullptr, "/sys/x", 999, descriptors,
                             nullptr, 0, nullptr),
              HOOK_FAILED);
    EXPECT_TRUE(log.hasLine(ERROR, "Call to syncSetConfig 4 Failed with err 19 (No such device)"))
        << log.text();
}

TEST(DeviceHooks, SetConfigurationRemap) {
    TransferWorld world;
    const std::string node = TransferWorld::node;
    const std::string path = world.world.device(TransferWorld::address)->sysfsPath;
    // The value may be bare or in either kind of quotes, a tab may follow echo, and the blank
    // after ">" may be missing. `cat` of bNumConfigurations takes the count from the descriptor
    // passed in, here 4. Writing 0 unconfigures the device: usbfs gets -1 and the record holds
    // NO_CONFIGURATION.
    struct Case {
        const char* command;
        int configuration; // as usbfs has it afterwards
        uint8_t recorded;  // currentConfiguration
    } cases[] = {
        {"echo 2 > $DEVPATH$/bConfigurationValue", 2, 2},
        {"echo '3' > $DEVPATH$/bConfigurationValue", 3, 3},
        {"echo \"2\" >$DEVPATH$/bConfigurationValue", 2, 2},
        {"cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue", 4, 4},
        {"echo\t1 > $DEVPATH$/bConfigurationValue", 1, 1},
        {"echo 0 > $DEVPATH$/bConfigurationValue", -1, NO_CONFIGURATION},
    };
    uint8_t descriptors[18] = {18, 1};
    descriptors[17] = 4;
    // A fresh directory guarantees that the shell path below names no existing file.
    TempDir dir;
    // No shell to start: a remap that ran one would fail.
    // The seam keeps the pointer: the text must outlive its use.
    const std::string shell = dir.file("no-shell");
    setShellForTesting(shell.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CapturedLog log;
        EXPECT_EQ(runDeviceHook(c.command, "onBind", path.c_str(), TransferWorld::address, 0x046d,
                                0xc31c, descriptors, nullptr, 0, nullptr),
                  HOOK_HANDLED);
        // The change must show in both places: in usbfs and in the manager's own record of the
        // device.
        EXPECT_EQ(world.world.usbfs.configuration(node), c.configuration);
        EXPECT_EQ(world.world.device(TransferWorld::address)->currentConfiguration, c.recorded);
        std::string shown = c.command;
        // The log has the path filled in, so the expected text needs it too; 9 is the length of
        // "$DEVPATH$". The loop ends because the path does not contain the placeholder.
        for (size_t at; (at = shown.find("$DEVPATH$")) != std::string::npos;)
            shown.replace(at, 9, path);
        EXPECT_TRUE(log.hasLine(INFO, "Successfully remapped and executed \"" + shown + "\""))
            << log.text();
    }
    setShellForTesting(nullptr);
}

TEST(DeviceHooks, SetConfigurationRemapFailures) {
    TransferWorld world;
    const std::string path = world.world.device(TransferWorld::address)->sysfsPath;
    // Only echo and cat are understood. Any other first word, after leading blanks, fails the hook
    // and is named in the log; the command is not handed to the shell instead. An injected EIO is
    // logged as err 1, not 5.
    struct Case {
        const char* command;
        const char* failOp; // injected EIO
        std::string errorLine;
    } cases[] = {
        {"printf 2 > $DEVPATH$/bConfigurationValue", nullptr,
         "Failed to remap set config parse (cat/echo 'printf')"},
        {"  sudo echo 2 > $DEVPATH$/bConfigurationValue", nullptr,
         "Failed to remap set config parse (cat/echo 'sudo')"},
        {"echo 2 > $DEVPATH$/bConfigurationValue", "setConfiguration",
         "Call to syncSetConfig 2 Failed with err 1 (Operation not permitted)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Set right before the command, as it applies to the next such call.
        if (c.failOp) world.world.usbfs.failNext(c.failOp, EIO);
        CapturedLog log;
        // No descriptors are passed: an echo carries its number in the command and needs no count.
        EXPECT_EQ(runDeviceHook(c.command, "onBind", path.c_str(), TransferWorld::address, 0x046d,
                                0xc31c, nullptr, nullptr, 0, nullptr),
                  HOOK_FAILED);
        EXPECT_TRUE(log.hasLine(ERROR, c.errorLine)) << log.text();
    }
    // Only the text from the last "/" on counts: a longer file name is an ordinary command.
    CapturedLog log;
    // Here the text after the last "/" is "bConfigurationValueX". The "#" turns it into a shell
    // comment, so the shell only writes 2 to /dev/null.
    EXPECT_EQ(runDeviceHook("echo 2 > /dev/null #/bConfigurationValueX", "onBind", path.c_str(),
                            TransferWorld::address, 0x046d, 0xc31c, nullptr, nullptr, 0, nullptr),
              HOOK_HANDLED);
    EXPECT_TRUE(log.hasLine(INFO, "Executed \"echo 2 > /dev/null #/bConfigurationValueX\" for "
                                  "onBind"))
        << log.text();
}

TEST(DeviceHooks, ShellResults) {
    TempDir dir;
    // A non-zero exit still counts as handled; the status goes to the caller's target if there is
    // one. A command ending in #continue returns HOOK_CONTINUE and leaves the target alone, and a
    // killed shell stores -1. With anything after it, POWER_CYCLE_PORT is an ordinary command,
    // which the shell does not find: 127. The log fills in $DEVPATH$ but shows $ADDRESS$ as
    // written.
    struct Case {
        const char* command;
        int result;
        bool withTarget;
        int32_t exitStatus; // the target afterwards (starts at 77)
        std::string line;
    } cases[] = {
        {"exit 3", HOOK_HANDLED, true, 3, "Executed \"exit 3\" for onBind"},
        {"true", HOOK_HANDLED, true, 0, "Executed \"true\" for onBind"},
        {"exit 3", HOOK_HANDLED, false, 77, "Executed \"exit 3\" for onBind"},
        {"true #continue", HOOK_CONTINUE, true, 77,
         "Executed \"true #continue\" for onBind, continuing"},
        {"kill -9 $$", HOOK_HANDLED, true, -1,
         "Error 0 (Success) unhandled signal 0:9 running hook"},
        {"POWER_CYCLE_PORT now 2>/dev/null", HOOK_HANDLED, true, 127,
         "Executed \"POWER_CYCLE_PORT now 2>/dev/null\" for onBind"},
        {"echo $DEVPATH$ $ADDRESS$ > /dev/null", HOOK_HANDLED, true, 0,
         "Executed \"echo /sys/x $ADDRESS$ > /dev/null\" for onBind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CapturedLog log;
        // No command here exits with 77, so finding it afterwards proves that the target was not
        // written.
        int32_t exitStatus = 77;
        EXPECT_EQ(runDeviceHook(c.command, "onBind", "/sys/x", 9, 1, 2, nullptr, nullptr, 0,
                                c.withTarget ? &exitStatus : nullptr),
                  c.result);
        EXPECT_EQ(exitStatus, c.exitStatus);
        // Of these cases only the killed shell is logged as an error; a non-zero exit is still an
        // info line.
        EXPECT_TRUE(
            log.hasLine(c.result == HOOK_HANDLED && c.exitStatus == -1 ? ERROR : INFO, c.line))
            << log.text();
    }

    // A shell that cannot start fails the hook, whatever the command.
    // The seam keeps the pointer: the text must outlive its use.
    const std::string shell = dir.file("missing-sh");
    setShellForTesting(shell.c_str());
    CapturedLog log;
    int32_t exitStatus = 77;
    EXPECT_EQ(runDeviceHook("true $DEVPATH$", "onReset.1234", "/sys/x", 9, 1, 2, nullptr, nullptr,
                            0, &exitStatus),
              HOOK_FAILED);
    setShellForTesting(nullptr);
    // There was no process and so no exit status: the target keeps its starting value.
    EXPECT_EQ(exitStatus, 77);
    EXPECT_TRUE(log.hasLine(ERROR, "Error 2 executing hook \"true /sys/x\" for onReset.1234"))
        << log.text();
}

TEST(DeviceHooks, PowerCyclePortIsNotAShellCommand) {
    // Nothing is attached at address 999, so there is no port to switch. The command is handled
    // all the same and logs nothing.
    DeviceManagerFixture world;
    TempDir dir;
    // Without this, a power cycle could wait for the delay that is put back at the end, 5000.
    setPowerCycleDelayForTesting(0);
    // The seam keeps the pointer: the text must outlive its use.
    const std::string shell = dir.file("no-shell");
    setShellForTesting(shell.c_str());
    // The name is recognised in any mix of upper and lower case.
    for (const char* command : {"power_cycle_port", "POWER_CYCLE_PORT", "Power_Cycle_Port"}) {
        SCOPED_TRACE(command);
        CapturedLog log;
        int32_t exitStatus = 77;
        EXPECT_EQ(runDeviceHook(command, "onUnbind", "/sys/x", 999, 1, 2, nullptr, nullptr, 0,
                                &exitStatus),
                  HOOK_HANDLED);
        // Neither the target nor the log is touched, although the shell path is broken: no shell
        // was tried.
        EXPECT_EQ(exitStatus, 77);
        EXPECT_EQ(log.text(), "");
    }
    // Built-in for these devices.
    for (uint16_t vendor : {0x088e, 0x1677, 0x110a}) {
        CapturedLog log;
        // 0x1677 and 0x110a are tried with particular products, 0x088e with an arbitrary one.
        uint16_t product = vendor == 0x1677 ? 0x0054 : vendor == 0x110a ? 0x0407 : 0x1234;
        EXPECT_EQ(findDeviceHook("onUnbind", vendor, product, nullptr, "/sys/x", 999, nullptr,
                                 nullptr, 0, nullptr),
                  HOOK_HANDLED);
        EXPECT_EQ(log.text(), "");
    }
    setShellForTesting(nullptr);
    setPowerCycleDelayForTesting(5000);
}

TEST(DeviceHooks, PowerCycleSwitchesTheHubPortOffThenOn) {
    TransferWorld world;
    setPowerCycleDelayForTesting(0);
    // Setting up the world makes usbfs calls too; counting them first lets the loop below look
    // only at what the hook added.
    size_t before = world.world.usbfs.calls().size();
    EXPECT_EQ(runDeviceHook("power_cycle_port", "onUnbind", "/sys/x", TransferWorld::address, 1, 2,
                            nullptr, nullptr, 0, nullptr),
              HOOK_HANDLED);
    setPowerCycleDelayForTesting(5000);
    std::vector<SimCall> calls = world.world.usbfs.callRecords();
    std::vector<std::string> hubCalls;
    for (size_t i = before; i < calls.size(); i++)
        if (calls[i].op == "control" && calls[i].node == SysfsFixture::nodePath(1, 2))
            hubCalls.push_back(calls[i].argument);
    // CLEAR_FEATURE then SET_FEATURE of PORT_POWER on the keyboard's port 4.
    EXPECT_EQ(hubCalls, (std::vector<std::string>{"23 01 0008 0004 0", "23 03 0008 0004 0"}));
}

// Values from callers, clients among them, reach the command as the words they are.
TEST(DeviceHooks, PlaceholderValuesStayLiteral) {
    TempDir dir;
    // Each value would change the command if it were pasted in as it is: by closing a quote,
    // starting a second command, being expanded or splitting a line. Three of them would create a
    // file if a shell ran them. "$B$" is itself a placeholder name and must not be replaced again,
    // and the empty value must still arrive as a word.
    const std::vector<std::string> hostile = {
        "it's",
        "a; touch " + dir.file("semicolon"),
        "$(touch " + dir.file("substitution") + ")",
        "`touch " + dir.file("backquote") + "`",
        "two\nlines",
        "\"quoted\" \\ $HOME",
        "$B$",
        "",
    };
    // Name and value alternate in this flat array. The pointers stay valid because `hostile` is
    // const and outlives the call.
    std::vector<const char*> pairs;
    // Matched to `hostile` by index, so both need the same number of entries.
    const char* names[] = {"$A$", "$B$", "$C$", "$D$", "$E$", "$F$", "$G$", "$H$"};
    for (size_t i = 0; i < hostile.size(); i++) {
        pairs.push_back(names[i]);
        pairs.push_back(hostile[i].c_str());
    }
    // Incomplete pairs are skipped and leave their placeholder alone.
    pairs.push_back(nullptr);
    pairs.push_back("ignored");
    pairs.push_back("$I$");
    pairs.push_back(nullptr);
    std::string out = dir.file("argv");
    // printf ends each argument with a NUL, which no argument can contain, so a newline inside a
    // value cannot pass for a separator. Placeholders appear bare, in double quotes and in single
    // quotes, since each place needs different escaping.
    std::string command =
        "printf '%s\\0' $A$ $B$ $C$ $D$ $E$ $F$ $G$ $H$ \"in $A$ $F$ quotes\" "
        "'in $E$ single' 'x$I$x' $DEVPATH$ $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ > " +
        out;
    CapturedLog log;
    // The device path has a blank and an apostrophe, so the built-in placeholders are put to the
    // same test as the caller's own.
    EXPECT_EQ(runDeviceHook(command.c_str(), "onBind", "/sys/devices/usb1/1-1 it's", 1234, 0x46d,
                            0xc31c, nullptr, pairs.data(), static_cast<int>(pairs.size()), nullptr),
              HOOK_HANDLED);
    // The eight bare placeholders come first, in order, so the expected words start as a copy of
    // the values.
    std::vector<std::string> expected = hostile;
    expected.push_back("in it's \"quoted\" \\ $HOME quotes");
    expected.push_back("in two\nlines single");
    // $I$ was paired with a null value, so its text stays as it was written.
    expected.push_back("x$I$x");
    expected.push_back("/sys/devices/usb1/1-1 it's");
    expected.push_back("1234");
    // Ids are written as four hex digits in lower case: 0x46d becomes 046d.
    expected.push_back("046d");
    expected.push_back("c31c");
    EXPECT_EQ(splitNul(dir.read("argv")), expected);
    // The words alone could look right even if a value had also been run; a missing file shows
    // that it was not.
    for (const char* mark : {"semicolon", "substitution", "backquote"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(mark))) << mark;
}

} // namespace
