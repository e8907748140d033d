#include "usb/engine/control_watchdog.h"

#include "usb/engine/inflight_lookup.h"
#include "usb/engine/urb_discard.h"

#include <chrono>

int controlTimeoutSeconds = 3;

void controlWatchdogThread(UrbContext* context) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(controlTimeoutSeconds);
    {
        std::unique_lock<std::mutex> lock(context->mutex);
        if (context->condition.wait_until(lock, deadline, [&] { return context->done != 0; }))
            return;
    }
    // The URB stays allocated until this thread is joined, so the discard names a live URB.
    int fd = usbfsFdOf(context->address);
    if (fd < 0) return;
    if (usbfs().discardUrb(fd, context->urb) < 0)
        reportDiscardError(context->address, context->urb, "control timeout");
}
