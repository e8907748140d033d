// Which machine the daemon runs on, found once at start-up and read-only afterwards.
#pragma once

#include <cstdint>

enum PlatformId : uint32_t {
    PLATFORM_LINUX = 0,
    PLATFORM_DESKTOP = 1,
    PLATFORM_BEAGLEBONE = 2,
    PLATFORM_READYNAS = 3,
    PLATFORM_TERRAMASTER = 4,
    PLATFORM_SYNOLOGY = 5,
    PLATFORM_QNAP = 6,
    PLATFORM_RASPBERRY_PI = 7,
    PLATFORM_ASUSTOR = 8,
    PLATFORM_OPENWRT = 10,
    PLATFORM_DLINK_NAS = 11,
};

struct PlatformInfo {
    uint32_t platformId;
    bool autoprobeSupported;
    bool isNas;
    const char* hubName;           // default of ServerName
    const char* autoAttachDefault; // "1" or "0", default of AutoAttachToKernel
    bool hasAvahiServices;
    bool kernelAbove314;
};

extern PlatformInfo platformInfo;

// Fills platformInfo from marker files under hostPath() and the kernel's version text.
// Never fails: an unreadable /proc/version or a failing uname leaves the defaults of
// PLATFORM_LINUX after one warning.
void detectPlatform();

bool fileExists(const char* path);      // logical path, looked up through hostPath()
bool directoryExists(const char* path); // logical path, looked up through hostPath()

// Test seam: detectPlatform sees this kernel release and machine name instead of uname's,
// or a uname failing with `failErrno` when that is non-zero. (nullptr, nullptr) restores uname.
void setUnameForTesting(const char* release, const char* machine, int failErrno = 0);
