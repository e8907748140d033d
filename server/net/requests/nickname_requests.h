// Rename requests are served in arrival order by one worker thread (started with the first
// request), which uses the device, nickname, binding and client lists; shutdown waits for it
// before it takes those lists down. At most NICKNAME_QUEUE_BOUND requests wait behind the
// one being served; a request beyond that is refused with a log line.
#pragma once

#include <cstddef>

constexpr size_t NICKNAME_QUEUE_BOUND = 64;

// Serves what is queued, then ends the worker and returns. Called when no client is left, so
// none can queue; a later request starts a new worker.
void waitForNicknameThreads();
