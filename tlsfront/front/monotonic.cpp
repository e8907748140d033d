/*
 * Reads the monotonic clock, which wall-clock changes don't move, as whole milliseconds.
 */
#include "front/monotonic.h"

#include <ctime>

long long monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}
