#include "core/threads.h"

int startThread(void* (*entry)(void*), void* argument, bool detached, pthread_t* handle) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, entry, argument);
    pthread_attr_destroy(&attributes);
    if (rc == 0 && handle) *handle = thread;
    return rc;
}
