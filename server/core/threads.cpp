/*
 * Wraps pthread_create and std::thread so that callers choose joinable or detached by argument and
 * get failures as a return value.
 */
#include "core/threads.h"

#include "core/log.h"
#include "core/text.h"

#include <system_error>

int startThread(void* (*entry)(void*), void* argument, bool detached, pthread_t* handle) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, entry, argument);
    pthread_attr_destroy(&attributes);
    // `thread` has no defined value after a failed create, so the handle is left alone.
    if (rc == 0 && handle) *handle = thread;
    return rc;
}

bool startNamedThread(std::thread* handle, const char* name, std::function<void()> entry) {
    try {
        std::thread thread(std::move(entry));
        // A handle passed in must not already own a running thread: assigning over a joinable
        // std::thread terminates the process.
        if (handle)
            *handle = std::move(thread);
        else
            thread.detach();
        return true;
    } catch (const std::system_error& e) {
        int err = e.code().value();
        logError("Failed to create %s due to error %d (%s)", name, err, errorText(err));
        return false;
    }
}
