/*
 * Keeps one service instance registered by running the engine on a thread of its own, which in
 * turn owns the address watcher. Each round initialises the engine, registers, runs until
 * something ends the registration, then closes the engine and pauses before the next round. Atomic
 * flags connect the threads: the watcher reports new addresses, the engine callback reports
 * failures, and stopResponder asks for the end.
 */
#include "net/dnssd/mdns_responder.h"

#include "core/log.h"
#include "core/threads.h"
#include "net/dnssd/dnssd.h"
#include "net/dnssd/ip_change.h"
#include "net/dnssd/mdns_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

const MdnsEngine* engine = &avahiMdnsEngine;
int retryPauseMs = 5000;

MdnsAdvert advert;     // written before the responder starts
std::thread responder; // joined by stopResponder
std::atomic<bool> responderStopRequested{false};
std::atomic<bool> watcherStopRequested{false};
std::atomic<bool> addressChanged{false};
// A registration the engine refused after accepting it: the responder starts over.
std::atomic<bool> registrationFailed{false};

// The pause between two attempts, ended at once by a stop request.
void pauseBeforeRetry() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryPauseMs);
    while (!responderStopRequested) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        // Sleeping in slices of at most 100 ms lets a stop request cut short even the full pause.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

// Runs the engine until a stop, a new address or a failure ends this registration.
void runEngine() {
    // The watcher doesn't wake the engine, so a new address is noticed when iterate returns, after
    // at most a second.
    while (!responderStopRequested && !addressChanged && !registrationFailed)
        if (engine->iterate(1000) != 0) return;
}

void mdnsThread() {
    // Without the watcher the responder runs on, as when netlink is not available.
    std::thread watcher;
    startNamedThread(&watcher, "ipChange", [] { ipChange(watcherStopRequested, addressChanged); });
    while (!responderStopRequested) {
        // A failed init ends the responder for good, unlike a failed registration, which is tried
        // again after the pause.
        if (int status = engine->init(dnssdServiceCallback); status != MDNS_OK) {
            logError("Error %d initializing the mDNS system", int(MDNS_FAILURE));
            break;
        }
        // Both flags are cleared before registering, not after, so an address or failure reported
        // during the registration still ends this round.
        addressChanged = false;
        registrationFailed = false;
        if (registerDnssdService(advert.type.c_str(), advert.txt.c_str(), advert.port) == MDNS_OK) {
            runEngine();
            engine->deregister();
        }
        engine->close();
        pauseBeforeRetry();
    }
    // The watcher has its own stop flag because this point is also reached after a failed init,
    // when nobody has asked for a stop. The join is required: destroying a joinable std::thread
    // terminates the process.
    watcherStopRequested = true;
    if (watcher.joinable()) watcher.join();
}

} // namespace

int registerDnssdService(const char* type, const char* txt, uint16_t port) {
    int status = engine->registerService(advert.label.c_str(), type, "local.", port, txt);
    if (status != MDNS_OK)
        logError("There was an error registering the dnssd service %ld", long(status));
    return status;
}

void dnssdServiceCallback(int status) {
    // A conflict keeps the engine running under a new name, with no restart.
    if (status == MDNS_NAME_CONFLICT) {
        if (int err = engine->renameAndReregister(); err != MDNS_OK)
            logError("Error %d renaming dnssd service", err);
        return;
    }
    if (status == MDNS_OK || status == MDNS_MEM_FREE) return;
    logWarning("mdns callback: %s Unknown Status %ld", engine->instanceName(), long(status));
    // Only the generic failure starts a new round; other unexpected statuses are just logged.
    if (status == MDNS_FAILURE) registrationFailed = true;
}

void startResponder(const MdnsAdvert& what) {
    advert = what;
    // Flags left set by an earlier stop would make the new threads end at once.
    responderStopRequested = false;
    watcherStopRequested = false;
    startNamedThread(&responder, "mdnsThread", mdnsThread);
}

void stopResponder() {
    // Set before the wakeup, so that the loop sees it as soon as iterate returns.
    responderStopRequested = true;
    engine->wakeup();
    if (responder.joinable()) responder.join();
}

void setMdnsEngineForTesting(const MdnsEngine* replacement) {
    engine = replacement ? replacement : &avahiMdnsEngine;
}

void setDnssdRetryPauseForTesting(int milliseconds) {
    retryPauseMs = milliseconds;
}
