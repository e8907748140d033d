/*
 * Picks the URB size limits that submission later cuts transfers by. setUrbSizesFromKernel reads
 * the release text and selectUrbSizes parses its first two dot-separated parts; a text without
 * both leaves the limits as they are.
 */
#include "usb/engine/urb_sizes.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/text.h"
#include "usb/engine/transfer_records.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

uint32_t maxUrbBytes = SMALL_URB_BYTES;
uint32_t maxIsoUrbBytes = SMALL_ISO_URB_BYTES;

void selectUrbSizes(const char* release) {
    // strtok_r writes into the text it splits, so it works on a copy and the warnings can still
    // print release whole.
    std::string copy = release;
    char* save = nullptr;
    const char* majorText = strtok_r(copy.data(), ".", &save);
    if (!majorText) {
        logWarning("Warning, failed quering major linux version '%s', defaulting to small URB "
                   "sizes",
                   release);
        return;
    }
    const char* minorText = strtok_r(nullptr, ".", &save);
    if (!minorText) {
        logWarning("Warning, failed quering minor linux version '%s', defaulting to small URB "
                   "sizes",
                   release);
        return;
    }
    long major = strtol(majorText, nullptr, 10);
    long minor = strtol(minorText, nullptr, 10);
    // Compared as numbers, not text: "3.10" has minor 10 and gets the large sizes, "3.2.5" has
    // minor 2 and keeps the small ones.
    if (major > 3 || (major == 3 && minor > 2)) {
        maxUrbBytes = LARGE_URB_BYTES;
        maxIsoUrbBytes = LARGE_URB_BYTES;
        logInfo("Using large URB's");
    } else {
        logInfo("Using small URB's");
    }
}

void setUrbSizesFromKernel() {
    // Set before anything can fail, so each early return below leaves the small sizes in force.
    maxUrbBytes = SMALL_URB_BYTES;
    maxIsoUrbBytes = SMALL_ISO_URB_BYTES;
    FILE* file = fopen(hostPath("/proc/sys/kernel/osrelease").c_str(), "re");
    if (!file) {
        int err = errno;
        logWarning("Warning, failed quering oslrease for the linux version, defaulting to small "
                   "URB sizes, %d (%s)",
                   err, errorText(err));
        return;
    }
    char line[256];
    // fgets at end of file need not set errno; clearing it keeps a stale error out of the warning.
    errno = 0;
    if (!fgets(line, sizeof line, file)) {
        int err = errno;
        fclose(file);
        logWarning("Warning, failed quering linux version (1), defaulting to small URB sizes, "
                   "%d (%s)",
                   err, errorText(err));
        return;
    }
    fclose(file);
    line[strcspn(line, "\n")] = '\0';
    selectUrbSizes(line);
}
