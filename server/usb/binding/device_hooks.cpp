/*
 * Finds the command that applies to a device at a given hook point and carries it out. The search
 * goes from the most specific source to the most general and hands the first command found to
 * runDeviceHook, whose result is the answer. There the placeholders are collected once and used
 * for two texts: one for the shell, and a plain one that decides between a set-configuration
 * request, a port power cycle and a shell run. Both internal forms address the device by its
 * number, not by its sysfs path.
 */
#include "usb/binding/device_hooks.h"

#include "core/config_store.h"
#include "core/event_command.h"
#include "core/log.h"
#include "core/text.h"
#include "usb/engine/endpoint_control.h"
#include "usb/hubs/companion_hub.h"
#include "usb/hubs/hub_port_requests.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t APPLE_VENDOR = 0x05ac;
// Outside the range of a uint16_t, so it can't equal a real product id; this is why
// BuiltInHook::product is an int32_t.
constexpr int32_t ANY_PRODUCT = -1;
constexpr const char* APPLE_CONFIGURATION_COMMAND =
    "cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue";

std::atomic<int> powerCycleDelayMs{5000};

// Models the daemon knows to need a hook of their own. The vendor-wide Apple command is not
// here: it ranks below a vendor key (findDeviceHook step 4).
struct BuiltInHook {
    uint16_t vendor;
    int32_t product; // ANY_PRODUCT: every product of the vendor
    const char* key;
    const char* productWords; // "word|word": the product text must hold one; null: any
    const char* command;
};

// Scanned from the top and the first match wins, so a row for one model must stand above a
// vendor-wide row with the same key.
const BuiltInHook builtInHooks[] = {
    {0x05ac, 0x1293, "onBind", nullptr, "echo '0' > $DEVPATH$/bConfigurationValue"},
    {0x04e8, 0x6877, "onEnumeration", nullptr, "echo '4' > $DEVPATH$/bConfigurationValue"},
    // These do not survive a reset: the empty command runs instead of it.
    {0x9886, 0x0001, "onReset", nullptr, ""},
    {0x046d, ANY_PRODUCT, "onReset", "wheel|driving", ""},
    {0x044f, ANY_PRODUCT, "onReset", "wheel", ""},
    {0x088e, ANY_PRODUCT, "onUnbind", nullptr, "power_cycle_port"},
    {0x1677, 0x0054, "onUnbind", nullptr, "power_cycle_port"},
    {0x110a, 0x0407, "onUnbind", nullptr, "power_cycle_port"},
};

// Looks for each word as a substring, ignoring case. With "wheel|driving", "Driving Force" fails
// on "wheel" (start 0, end 5) and matches on "driving" (start 6, end 13). A device without product
// text matches only rows that ask for no word.
bool productHoldsWord(const char* productText, const char* words) {
    if (!words) return true;
    if (!productText) return false;
    std::string list = words;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        std::string word = list.substr(start, end - start);
        if (strcasestr(productText, word.c_str())) return true;
        start = end + 1;
    }
    return false;
}

const BuiltInHook* builtInHookFor(const char* hookKey, uint16_t vendorId, uint16_t productId,
                                  const char* productText) {
    for (const BuiltInHook& hook : builtInHooks) {
        if (hook.vendor != vendorId) continue;
        if (hook.product != ANY_PRODUCT && hook.product != productId) continue;
        if (strcasecmp(hook.key, hookKey) != 0) continue;
        if (!productHoldsWord(productText, hook.productWords)) continue;
        return &hook;
    }
    return nullptr;
}

// Lower case and padded to four digits: 0x5ac gives "05ac". The configuration keys are built from
// this form, as in "onBind.05ac.1293".
std::string hex4(uint16_t value) {
    char text[8];
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

// The placeholders of every hook, then the caller's pairs (incomplete pairs skipped).
struct Placeholders {
    // The table entries are made from these strings' c_str(), so they are set before the entries
    // are added and must not change afterwards.
    std::string address;
    std::string vendor;
    std::string product;
    std::vector<CommandPlaceholder> table;
};

void collectPlaceholders(Placeholders& p, const char* sysfsPath, uint32_t address,
                         uint16_t vendorId, uint16_t productId, const char* const* pairs,
                         int entries) {
    p.address = std::to_string(address);
    p.vendor = hex4(vendorId);
    p.product = hex4(productId);
    // The device path has to be the first entry: runDeviceHook fills in only that one by passing a
    // count of 1 to plainText.
    if (sysfsPath) p.table.push_back({"$DEVPATH$", sysfsPath});
    p.table.push_back({"$ADDRESS$", p.address.c_str()});
    p.table.push_back({"$VENDOR_ID$", p.vendor.c_str()});
    p.table.push_back({"$PRODUCT_ID$", p.product.c_str()});
    // The bound i + 1 keeps a lone last name from being read as a pair: with 5 entries, pairs 0-1
    // and 2-3 are used and entry 4 is ignored.
    for (int i = 0; pairs && i + 1 < entries; i += 2) {
        // An empty name would match everywhere.
        if (!pairs[i] || !*pairs[i] || !pairs[i + 1]) continue;
        p.table.push_back({pairs[i], pairs[i + 1]});
    }
}

// The text as a person reads it in the log: values as they are, unquoted. Never executed.
std::string plainText(const char* command, const std::vector<CommandPlaceholder>& table,
                      size_t count) {
    std::string text = command;
    for (size_t i = 0; i < count && i < table.size(); i++)
        text = replaceAll(text, table[i].name, table[i].value);
    return text;
}

// The text must end exactly there. A closing quote, a trailing blank or a "#continue" after the
// file name makes this false, and the command then goes to the shell.
bool endsWithConfigurationFile(const std::string& text) {
    size_t slash = text.rfind('/');
    return slash != std::string::npos &&
           text.compare(slash, std::string::npos, "/bConfigurationValue") == 0;
}

// Quotes have no meaning here: "echo '4' > x" gives the words echo, '4' with its quotes, > and x.
std::vector<std::string> blankSeparatedWords(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            i++;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Skips one opening quote, and strtol stops at the closing one, so "'4'" gives 4. A word without a
// number gives 0; values beyond 32 bits are clamped.
int32_t leadingNumber(const std::string& word) {
    const char* digits = word.c_str();
    if (*digits == '\'' || *digits == '"') digits++;
    long value = strtol(digits, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A command that writes the device's bConfigurationValue file: done through usbfs instead,
// so the kernel's drivers do not take the device's interfaces back.
int remapSetConfiguration(const std::string& text, const std::string& shown, uint32_t address,
                          const uint8_t* descriptors) {
    std::vector<std::string> words = blankSeparatedWords(text);
    if (words.empty() || (words[0] != "echo" && words[0] != "cat")) {
        logError("Failed to remap set config parse (cat/echo '%s')",
                 words.empty() ? "" : words[0].c_str());
        return HOOK_FAILED;
    }
    if (words.size() < 2) {
        logError("Failed to remap set config parse (%s)", shown.c_str());
        return HOOK_FAILED;
    }
    // Only the second word counts. If it names bNumConfigurations, the value comes from offset 17
    // of the USB device descriptor, its last byte, so non-null descriptors must hold at least 18
    // bytes.
    int32_t configuration = words[1].find("bNumConfigurations") != std::string::npos
                                ? (descriptors ? descriptors[17] : 0)
                                : leadingNumber(words[1]);
    // Linux takes -1 as the request to leave the device unconfigured. "echo '0'", a word without a
    // number and a "cat" without descriptors all end up here.
    if (configuration == 0) configuration = -1;
    int32_t result = syncSetConfig(address, configuration);
    if (result == 0) {
        logInfo("Successfully remapped and executed \"%s\"", shown.c_str());
        return HOOK_HANDLED;
    }
    int err = result < 0 ? -result : result;
    logError("Call to syncSetConfig %d Failed with err %d (%s)", configuration, err,
             errorText(err));
    return HOOK_FAILED;
}

// Switches both ports off before the pause and back on in the reverse order. The calling thread
// sleeps for the whole delay, and the switch results do not affect the return value.
int powerCyclePort(uint32_t address) {
    setHubPortPower(address, 0);
    powerCompanionHubPort(address, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(powerCycleDelayMs.load()));
    powerCompanionHubPort(address, 1);
    setHubPortPower(address, 1);
    return HOOK_HANDLED;
}

int runShellHook(const std::string& command, const std::string& shown, const char* label,
                 int32_t* exitStatus) {
    int waitStatus = 0;
    int err = runShellCommand(command.c_str(), &waitStatus);
    if (err != 0) {
        logError("Error %d executing hook \"%s\" for %s", err, shown.c_str(), label);
        return HOOK_FAILED;
    }
    // A successful spawn leaves errno at whatever its internals tried last.
    errno = 0;
    // To a shell, a word starting with # opens a comment, so the mark can sit at the end of a
    // command. This path returns before exitStatus is written, leaving the caller's value as it
    // was.
    if (shown.find("#continue") != std::string::npos) {
        logInfo("Executed \"%s\" for %s, continuing", shown.c_str(), label);
        return HOOK_CONTINUE;
    }
    logInfo("Executed \"%s\" for %s", shown.c_str(), label);
    if (exitStatus) {
        if (WIFSIGNALED(waitStatus)) {
            int saved = errno;
            logError("Error %d (%s) unhandled signal %d:%d running hook", saved, errorText(saved),
                     WEXITSTATUS(waitStatus), WTERMSIG(waitStatus));
            *exitStatus = -1;
        } else {
            *exitStatus = WEXITSTATUS(waitStatus);
        }
    }
    return HOOK_HANDLED;
}

// Callers test whether there is a value, not whether it has text, so an empty command that is
// returned still ends the search.
std::optional<std::string> configuredHook(const std::string& key) {
    return getRawProperty(key.c_str(), nullptr);
}

} // namespace

// For onBind on 05ac:1293 the order is "onBind.05ac.1293", the built-in table, "onBind.05ac", the
// Apple command, then "onBind". The first one found settles the result: if it fails, no later one
// is tried.
int findDeviceHook(const char* hookKey, uint16_t vendorId, uint16_t productId,
                   const char* productText, const char* sysfsPath, uint32_t address,
                   const uint8_t* descriptors, const char* const* placeholders,
                   int placeholderEntries, int32_t* exitStatus) {
    auto run = [&](const char* command, const std::string& label) {
        return runDeviceHook(command, label.c_str(), sysfsPath, address, vendorId, productId,
                             descriptors, placeholders, placeholderEntries, exitStatus);
    };
    std::string vendorKey = std::string(hookKey) + "." + hex4(vendorId);
    std::string modelKey = vendorKey + "." + hex4(productId);
    if (std::optional<std::string> command = configuredHook(modelKey))
        return run(command->c_str(), modelKey);
    // Labelled with the model key even for a vendor-wide row; that is the configuration key that
    // would take precedence over it.
    if (const BuiltInHook* hook = builtInHookFor(hookKey, vendorId, productId, productText))
        return run(hook->command, modelKey);
    if (std::optional<std::string> command = configuredHook(vendorKey))
        return run(command->c_str(), vendorKey);
    // Other hook points, such as onReset, fall through to the plain hook key for Apple devices
    // too.
    if (vendorId == APPLE_VENDOR &&
        (strcasecmp(hookKey, "onEnumeration") == 0 || strcasecmp(hookKey, "onBind") == 0))
        return run(APPLE_CONFIGURATION_COMMAND, vendorKey);
    if (std::optional<std::string> command = configuredHook(hookKey))
        return run(command->c_str(), hookKey);
    return HOOK_NONE;
}

int runDeviceHook(const char* command, const char* label, const char* sysfsPath, uint32_t address,
                  uint16_t vendorId, uint16_t productId, const uint8_t* descriptors,
                  const char* const* placeholders, int placeholderEntries, int32_t* exitStatus) {
    Placeholders p;
    collectPlaceholders(p, sysfsPath, address, vendorId, productId, placeholders,
                        placeholderEntries);
    std::string text = expandCommandTemplate(command, p.table);
    // What the hook is (a remap, a power cycle, a "#continue" command) is read from the
    // configured text with only the device path filled in, so that no value a client gave
    // (a nickname, a client id) can change it. The log shows that same text.
    std::string shown = plainText(command, p.table, sysfsPath ? 1 : 0);
    // The remap is read, not run: its words come from the text with every value filled in.
    if (endsWithConfigurationFile(shown)) {
        // Also reached with a null sysfsPath: the unfilled "$DEVPATH$/bConfigurationValue" has the
        // same ending, and the remap needs only the address.
        std::string filled = plainText(command, p.table, p.table.size());
        return remapSetConfiguration(filled, filled, address, descriptors);
    }
    // Compares the whole text, so "power_cycle_port" followed by anything else is run as a shell
    // command.
    if (strcasecmp(shown.c_str(), "power_cycle_port") == 0) return powerCyclePort(address);
    return runShellHook(text, shown, label, exitStatus);
}

// Read once per power cycle, just before the pause; a cycle already sleeping keeps its old delay.
void setPowerCycleDelayForTesting(int milliseconds) {
    powerCycleDelayMs = milliseconds;
}
