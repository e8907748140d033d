/*
 * Works out which machine the daemon runs on and records it in the global platformInfo.
 * detectPlatform clears the record, has detectFromVersionText fill in what the kernel text, uname
 * and marker files reveal, then copies the defaults belonging to the platform id found. Marker
 * paths go through hostPath, and uname goes through an override that must be set before detection
 * to have an effect. No lock guards platformInfo, so detection has to finish before other threads
 * read it.
 */
#include "core/platform.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

PlatformInfo platformInfo{PLATFORM_LINUX, true, false, "USB Hub", "1", false, false};

namespace {

struct PlatformDefaults {
    uint32_t platformId;
    const char* hubName;
    const char* autoAttachDefault;
    bool isNas;
};

// Searched by id, not indexed: the ids skip 9, so PLATFORM_OPENWRT (10) sits at index 9. The Linux
// row must stay first, because defaultsOf falls back to it for an id without a row.
const PlatformDefaults platformDefaults[] = {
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

const PlatformDefaults& defaultsOf(uint32_t platformId) {
    for (const PlatformDefaults& entry : platformDefaults) {
        if (entry.platformId == platformId) return entry;
    }
    return platformDefaults[0];
}

struct UnameOverride {
    bool active;
    int failErrno;
    char release[65];
    char machine[65];
} unameOverride;

// Keeps uname's contract, 0 or -1 with errno set, so the caller handles a simulated failure like a
// real one. A failure code wins over any names given.
int callUname(struct utsname* names) {
    if (!unameOverride.active) return uname(names);
    if (unameOverride.failErrno) {
        errno = unameOverride.failErrno;
        return -1;
    }
    memset(names, 0, sizeof *names);
    copyText(names->release, unameOverride.release);
    copyText(names->machine, unameOverride.machine);
    return 0;
}

// Compares numbers, not text: "3.2.0" gives minor 2 and is not newer, "3.14.79" is not either,
// while "3.15-rc1" and "4.4.0" are. Without a dot the minor counts as 0.
bool kernelNewerThan314(const char* release) {
    if (!release[0]) return false;
    long major = strtol(release, nullptr, 10);
    const char* dot = strchr(release, '.');
    long minor = dot ? strtol(dot + 1, nullptr, 10) : 0;
    return major > 3 || (major == 3 && minor > 14);
}

bool cpuinfoNamesRaspberryPi() {
    FILE* file = fopen(hostPath("/proc/cpuinfo").c_str(), "re");
    if (!file) return false;
    bool found = false;
    char piece[254];
    while (!found && fgets(piece, sizeof piece, file))
        found = strstr(piece, "Raspberry Pi");
    fclose(file);
    return found;
}

// The first match wins, so the order decides for a machine carrying several markers: /usr/syno
// beats /sbin/log_tool. `version` must already be in upper case; `machine` is compared as uname
// gives it.
uint32_t platformFromMarkers(const char* version, const char* machine) {
    // Matches both "x86_64" and "i686".
    bool x86 = strstr(machine, "86");
    if (strstr(version, "OPENWRT")) return PLATFORM_OPENWRT;
    if (directoryExists("/usr/syno")) return PLATFORM_SYNOLOGY;
    if (fileExists("/sbin/nasips")) return PLATFORM_TERRAMASTER;
    if (!x86 && fileExists("/sys/bus/i2c/devices/0-0050/eeprom")) return PLATFORM_BEAGLEBONE;
    if (fileExists("/usr/bin/rn_nml")) return PLATFORM_READYNAS;
    if (fileExists("/sbin/log_tool")) return PLATFORM_QNAP;
    if (strstr(version, "ASUSTOR") || directoryExists("/usr/local/AppCentral"))
        return PLATFORM_ASUSTOR;
    if (fileExists("/usr/bin/raspi-config")) return PLATFORM_RASPBERRY_PI;
    if (cpuinfoNamesRaspberryPi()) return PLATFORM_RASPBERRY_PI;
    if (directoryExists("/mnt/HD/HD_a2/Nas_Prog")) return PLATFORM_DLINK_NAS;
    if (x86 && (fileExists("/sys/class/dmi/id/product_uuid") ||
                fileExists("/sys/class/dmi/id/product_serial")))
        return PLATFORM_DESKTOP;
    return PLATFORM_LINUX;
}

// Steps 2 to 6: reads the version text and uname; false (after its warning) on failure.
bool detectFromVersionText() {
    FILE* file = fopen(hostPath("/proc/version").c_str(), "re");
    if (!file) {
        int err = errno;
        logWarning("Warning, error %d (%s) opening /proc/version, using defaults", err,
                   errorText(err));
        return false;
    }
    char* line = nullptr;
    size_t capacity = 0;
    // getline also returns -1 at end of file without setting errno; clearing it first makes an
    // empty file report error 0, not a stale code.
    errno = 0;
    if (getline(&line, &capacity, file) < 0) {
        int err = errno;
        logWarning("Warning, error %d (%s) parsing /proc/version, using defaults", err,
                   errorText(err));
        // getline may have allocated the buffer even when it fails.
        free(line);
        fclose(file);
        return false;
    }
    struct utsname names;
    if (callUname(&names) < 0) {
        int err = errno;
        logWarning("Warning, error %d (%s) calling uname, using defaults", err, errorText(err));
        free(line);
        fclose(file);
        return false;
    }
    platformInfo.kernelAbove314 = kernelNewerThan314(names.release);
    // Lets the markers match whatever their case: "OpenWrt" becomes "OPENWRT".
    for (char* c = line; *c; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
    struct stat info;
    platformInfo.hasAvahiServices =
        stat(hostPath("/etc/avahi/services").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    platformInfo.platformId = platformFromMarkers(line, names.machine);
    free(line);
    fclose(file);
    return true;
}

} // namespace

// True for anything that exists at the path, directories included.
bool fileExists(const char* path) {
    return access(hostPath(path).c_str(), F_OK) == 0;
}

// Opens the directory, so one the process may not read counts as absent.
bool directoryExists(const char* path) {
    DIR* dir = opendir(hostPath(path).c_str());
    if (!dir) return false;
    closedir(dir);
    return true;
}

void detectPlatform() {
    // Until the id is found it reads as PLATFORM_LINUX (0), so warnings logged during detection
    // never go to the QNAP log tool.
    platformInfo = PlatformInfo{};
    platformInfo.autoprobeSupported = true;
    // The result can be ignored: after a failure the id is still 0 and the Linux row applies.
    detectFromVersionText();
    const PlatformDefaults& defaults = defaultsOf(platformInfo.platformId);
    platformInfo.isNas = defaults.isNas;
    platformInfo.hubName = defaults.hubName;
    platformInfo.autoAttachDefault = defaults.autoAttachDefault;
}

void setUnameForTesting(const char* release, const char* machine, int failErrno) {
    // A failure code is enough to activate the override without names; a machine name alone is
    // not.
    unameOverride.active = release != nullptr || failErrno != 0;
    unameOverride.failErrno = failErrno;
    copyText(unameOverride.release, release);
    copyText(unameOverride.machine, machine);
}
