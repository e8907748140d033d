/*
 * Paces an accept loop through a descriptor shortage, with the caller's AcceptBackoff carrying the
 * episode from one call to the next until an accept succeeds.
 */
#include "net/transport/accept_backoff.h"

#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <time.h>

namespace {

constexpr uint32_t FIRST_PAUSE_MS = 100;
constexpr uint32_t LONGEST_PAUSE_MS = 1600;
constexpr uint32_t STOP_POLL_MS = 100;

void pause(uint32_t ms, NetworkService* service) {
    while (ms > 0 && !stopIsRequested(service)) {
        // Short steps let a stop request end even the longest pause within about 100 ms, and keep
        // the nanoseconds below the one second that nanosleep accepts.
        uint32_t step = std::min(ms, STOP_POLL_MS);
        timespec delay{0, long(step) * 1000000};
        nanosleep(&delay, nullptr);
        ms -= step;
    }
}

} // namespace

bool backOffAfterAcceptError(AcceptBackoff* backoff, int err, NetworkService* service) {
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return false;
    if (backoff->refusals == 0) {
        backoff->logFailure(err);
        backoff->pauseMs = FIRST_PAUSE_MS;
    } else {
        // Successive refusals pause for 100, 200, 400, 800 and 1600 ms, then stay at 1600.
        backoff->pauseMs = std::min(backoff->pauseMs * 2, LONGEST_PAUSE_MS);
    }
    ++backoff->refusals;
    pause(backoff->pauseMs, service);
    return true;
}

void acceptSucceeded(AcceptBackoff* backoff) {
    if (backoff->refusals == 0) return;
    logWarning("Accepting connections again after %u attempts refused for lack of descriptors",
               backoff->refusals);
    backoff->refusals = 0;
    backoff->pauseMs = 0;
}

void AcceptBackoff::logAcceptFailure(int err) {
    logError("Error %d accepting a new socket, %s", err, errorText(err));
}
