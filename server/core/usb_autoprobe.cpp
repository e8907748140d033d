/*
 * Turns off the kernel's automatic driver binding for the run and puts the earlier setting back
 * afterwards. saveAndClearUsbAutoprobe keeps the character it read in savedAutoprobe,
 * restoreUsbAutoprobe writes it back, and both change the file through setUsbAutoprobe.
 */
#include "core/usb_autoprobe.h"

#include "core/config_store.h"
#include "core/host_path.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

#include <cerrno>
#include <cstdio>

char savedAutoprobe = '\0';

namespace {
const char* const autoprobeFile = "/sys/bus/usb/drivers_autoprobe";
}

int setUsbAutoprobe(char wanted) {
    std::string path = hostPath(autoprobeFile);
    if (FILE* in = fopen(path.c_str(), "re")) {
        int current = fgetc(in);
        fclose(in);
        // An empty file gives EOF, which equals no unsigned char, so the write goes ahead.
        if (current == static_cast<unsigned char>(wanted)) return 1;
    }
    FILE* out = fopen(path.c_str(), "we");
    if (!out) {
        int err = errno;
        logError("Error %d opening auto_probe failed, %s", err, errorText(err));
        return 0;
    }
    size_t written = fwrite(&wanted, 1, 1, out);
    int err = errno;
    // stdio buffers the byte, so a refusal by the kernel shows up only at fclose. An earlier
    // fwrite failure keeps its own errno.
    if (fclose(out) != 0 && written == 1) {
        written = 0;
        err = errno;
    }
    if (written != 1) {
        logError("Error %d writing to auto_probe, %s", err, errorText(err));
        return 0;
    }
    return 1;
}

int saveAndClearUsbAutoprobe() {
    // Returning here leaves savedAutoprobe NUL, which makes the later restore do nothing.
    if (getBoolPropertyOr("AutoAttachToKernel", platformInfo.autoAttachDefault) ||
        !platformInfo.autoprobeSupported)
        return 1;
    std::string path = hostPath(autoprobeFile);
    FILE* in = fopen(path.c_str(), "re");
    if (!in) {
        logError("Error %d opening auto_probe to obtain the current value. Do you have usb "
                 "support in your kernel?",
                 errno);
        return 0;
    }
    int current = fgetc(in);
    int err = errno;
    fclose(in);
    if (current == EOF) {
        logError("Error %d reading auto_probe, %s", err, errorText(err));
        return 0;
    }
    // Saved before the write, so the old value is known even if clearing fails.
    savedAutoprobe = static_cast<char>(current);
    return setUsbAutoprobe('0');
}

// Restored from what start-up saved rather than from the key's value now, so a client that
// changed AutoAttachToKernel while running cannot leave the kernel's drivers switched off.
void restoreUsbAutoprobe() {
    if (savedAutoprobe == '\0') return;
    setUsbAutoprobe(savedAutoprobe);
}
