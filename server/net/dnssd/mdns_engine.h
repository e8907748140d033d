// The multicast DNS engine behind the built-in responder, as a table so that the responder's
// state machine can run over a fake in tests. Every entry but `wakeup` is called on the
// responder thread only: the engine is not thread-safe.
#pragma once

#include <cstdint>

// Status values of the engine's callback and results.
enum MdnsStatus : int {
    MDNS_OK = 0,
    MDNS_FAILURE = -65537,       // generic failure
    MDNS_NAME_CONFLICT = -65548, // another host has the name
    MDNS_MEM_FREE = -65792,      // the registration has ended
};

struct MdnsEngine {
    // Starts the engine; its registration outcomes are reported through `callback` on this
    // thread, from inside `iterate`. MDNS_OK or a failure status.
    int (*init)(void (*callback)(int status));
    // Registers one service instance (`label` at most 63 bytes; `txt` one TXT string or null
    // for an empty record) on every interface. The outcome may come later, through the callback.
    // MDNS_OK or the engine's error status.
    int (*registerService)(const char* label, const char* type, const char* domain, uint16_t port,
                           const char* txt);
    // After MDNS_NAME_CONFLICT: picks the engine's next free name and registers again.
    int (*renameAndReregister)();
    // Withdraws the instance (goodbye packets go out before `close` returns).
    void (*deregister)();
    // Runs the engine for at most `timeoutMs`: sends, receives, timers. 0, or non-zero when the
    // engine's wait failed.
    int (*iterate)(int timeoutMs);
    // From any thread: makes a running `iterate` return at once; harmless without an engine.
    void (*wakeup)();
    // Stops the engine and frees it.
    void (*close)();
    // The registered instance name ("" when none), for log lines.
    const char* (*instanceName)();
};

// The engine built on avahi-core (no avahi-daemon, no D-Bus).
extern const MdnsEngine avahiMdnsEngine;
