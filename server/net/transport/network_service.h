// The services through which clients reach the daemon: the listener, the reverse connector and
// the relay service, in that order in serviceList. Every kind begins its record with these
// fields, allocated with calloc; destroyServices frees each record with free().
//
// Threads: onCreate, onDestroy, init and cleanup run on the main thread; start and stop run
// with the serviceList mutex held (main thread, or a client's receive thread for the relay
// switch), so a service's start and stop never overlap.
#pragma once

#include "core/locked_list.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct NetworkService {
    // Once after every service is listed, argument 0. Null: nothing to do.
    void (*onCreate)(NetworkService* service, int argument);
    // Once at the final clean-up, argument 0. Null: nothing to do.
    void (*onDestroy)(NetworkService* service, int argument);
    // Prepares the service. A listener reports its port through `port`; other kinds leave it.
    // False fails start-up.
    bool (*init)(NetworkService* service, int32_t* port);
    // Starts the service's work: 0 when it runs or has nothing to run, else the thread-creation
    // error number.
    int (*start)(NetworkService* service);
    // Asks the service's work to end and waits for it; `shuttingDown` is 1 at shutdown.
    void (*stop)(NetworkService* service, uint8_t shuttingDown);
    // Releases what init prepared; runs only when some service's init failed. Null: nothing.
    void (*cleanup)(NetworkService* service);

    // The thread the generic start runs, with the service as its argument.
    void* (*threadEntry)(void* service);
    pthread_t thread;
    bool threadStarted;    // `thread` is joinable
    uint8_t stopRequested; // set by the generic stop; read through stopIsRequested
    char name[35];
    int listenSocket; // listener kinds only; -1 when none
};

// The service thread's poll of stopRequested.
inline bool stopIsRequested(NetworkService* service) {
    return std::atomic_ref<uint8_t>(service->stopRequested).load(std::memory_order_relaxed) != 0;
}

// Creates the service thread (joinable); the pthread_create result.
int genericServiceStart(NetworkService* service);
// Sets stopRequested, joins the thread when one was started, clears stopRequested.
void genericServiceStop(NetworkService* service, uint8_t shuttingDown);

void serviceOnCreate(NetworkService* service, int argument);
void serviceOnDestroy(NetworkService* service, int argument);
void serviceStop(NetworkService* service, const uint8_t* shuttingDown);

// The services in list order; found by their fixed names.
extern LockedList<NetworkService>* serviceList;

// The port the listener's init reported (start-up passes it to initServices); announced by
// DNS-SD.
extern int32_t advertisedPort;

// Start-up and shutdown, in the order main calls them:
// builds serviceList: the listener and the reverse connector, TLS forms when SSLCert is set;
void createServiceList();
// onCreate of every service in list order, under the list mutex;
void createServices();
// init of every service in list order until the first false; false when one failed;
bool initServices(int32_t* port);
// after a failed init or start: cleanup of every service in list order;
void cleanupServices();
// start of every service in list order; when one fails, the services already started are
// stopped and the result is false (handled like a failed init);
bool startServices();
// stop of every service in list order with 1, under the list mutex;
void stopServices();
// onDestroy of every service in list order with 0, then the list and its services freed.
void destroyServices();
