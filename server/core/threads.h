// Starting threads, joinable or detached, with one call.
#pragma once

#include <functional>
#include <pthread.h>
#include <thread>

// Starts `entry(argument)` on a thread of its own, detached when `detached` (nobody joins it);
// its handle goes to `handle` when one is given. Returns 0 or the error number of
// pthread_create (the argument then still belongs to the caller).
int startThread(void* (*entry)(void*), void* argument, bool detached, pthread_t* handle = nullptr);

// Starts `entry` on `*handle`, or detached when `handle` is null. A thread that cannot start is
// logged as "Failed to create <name> due to error <errno> (<its text>)"; the result is false.
bool startNamedThread(std::thread* handle, const char* name, std::function<void()> entry);
