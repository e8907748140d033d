// The front-end's clock for deadlines and handshake times.
#pragma once

// Milliseconds of the monotonic clock.
long long monotonicMs();
