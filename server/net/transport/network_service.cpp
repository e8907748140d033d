/*
 * Drives the server's listening services through one shared list. createServiceList puts in two
 * services, an ordinary and a reverse one, both TLS when a certificate is configured and both
 * plain otherwise. The other functions walk that list and call each service's own hooks, so the
 * list must exist before them; destroyServices alone accepts a missing one. The generic start and
 * stop run a service as a single thread.
 */
#include "net/transport/network_service.h"

#include "core/log.h"
#include "core/startup_settings.h"
#include "core/text.h"
#include "net/transport/reverse_service.h"
#include "net/transport/tcp_service.h"
#include "net/transport/tls_service.h"

#include <cstdlib>

LockedList<NetworkService>* serviceList = nullptr;
int32_t advertisedPort = 0;

namespace {

// Services must therefore come from malloc or its kin, not from new.
void freeService(NetworkService* service) {
    free(service);
}

} // namespace

int genericServiceStart(NetworkService* service) {
    int rc = pthread_create(&service->thread, nullptr, service->threadEntry, service);
    // Tells genericServiceStop whether there is a thread to join; joining one that was never
    // created is undefined.
    service->threadStarted = rc == 0;
    // Start-up ends on it; the line says which thread it lacked.
    if (rc != 0) logError("Error %d creating the %s thread, %s", rc, service->name, errorText(rc));
    return rc;
}

void genericServiceStop(NetworkService* service, uint8_t) {
    std::atomic_ref<uint8_t> stopRequested(service->stopRequested);
    stopRequested = 1;
    if (service->threadStarted) {
        pthread_join(service->thread, nullptr);
        service->threadStarted = false;
    }
    // Lowered only after the join, so the running thread cannot miss the request, and a later
    // start finds it at 0.
    stopRequested = 0;
}

void serviceOnCreate(NetworkService* service, int argument) {
    if (service->onCreate) service->onCreate(service, argument);
}

void serviceOnDestroy(NetworkService* service, int argument) {
    if (service->onDestroy) service->onDestroy(service, argument);
}

void serviceStop(NetworkService* service, const uint8_t* shuttingDown) {
    service->stop(service, *shuttingDown);
}

void createServiceList() {
    serviceList = listCreate<NetworkService>();
    bool tls = startupSettings.sslCert.has_value();
    listAppend(serviceList, tls ? newTcpSslService() : newTcpService());
    listAppend(serviceList, tls ? newTcpSslReverseService() : newTcpReverseService());
}

void createServices() {
    MutexLock lock(serviceList->mutex);
    listForEachLocked(serviceList, [](NetworkService* service) { serviceOnCreate(service, 0); });
}

// The list does not change between createServiceList and destroyServices, so init and cleanup
// walk it without its lock.
bool initServices(int32_t* port) NO_THREAD_SAFETY_ANALYSIS {
    // Searches for a service whose init fails; finding none means success. Every init gets the
    // same `port`.
    return !listFindLocked(serviceList,
                           [&](NetworkService* service) { return !service->init(service, port); });
}

void cleanupServices() NO_THREAD_SAFETY_ANALYSIS {
    listForEachLocked(serviceList, [](NetworkService* service) {
        if (service->cleanup) service->cleanup(service);
    });
}

bool startServices() {
    MutexLock lock(serviceList->mutex);
    for (auto* node = serviceList->head; node; node = node->next) {
        if (node->item->start(node->item) == 0) continue;
        const uint8_t shuttingDown = 1;
        // Undoes a partial start: when the second service fails, only the first is stopped. The
        // failing one is left out.
        for (auto* started = serviceList->head; started != node; started = started->next)
            serviceStop(started->item, &shuttingDown);
        return false;
    }
    return true;
}

void stopServices() {
    MutexLock lock(serviceList->mutex);
    const uint8_t shuttingDown = 1;
    listForEachLocked(serviceList,
                      [&](NetworkService* service) { serviceStop(service, &shuttingDown); });
}

void destroyServices() {
    if (!serviceList) return;
    {
        // The inner scope releases the mutex before listDestroy takes the list away. The onDestroy
        // hooks run here, while the services' memory is still valid.
        MutexLock lock(serviceList->mutex);
        listForEachLocked(serviceList,
                          [](NetworkService* service) { serviceOnDestroy(service, 0); });
    }
    listClear(serviceList, freeService);
    listDestroy(serviceList);
    serviceList = nullptr;
}
