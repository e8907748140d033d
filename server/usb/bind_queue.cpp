/*
 * Creates and frees an empty request list; queueing discards the request, and startBindThread
 * returns 0 without starting a thread.
 */
#include "usb/bind_queue.h"

// Placeholder until the bind thread lands.
LockedList<BindRequest>* bindQueue = nullptr;

void createBindQueue() {
    bindQueue = listCreate<BindRequest>();
}
int startBindThread() {
    return 0;
}
void stopBindThread() {}
void destroyBindQueue() {
    listDestroy(bindQueue);
    bindQueue = nullptr;
}
void queueBindRequest(uint16_t, uint32_t, uint8_t) {}
