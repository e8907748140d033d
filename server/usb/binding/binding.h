// Devices in use: one Binding per device taken by a client connection, in bindingList.
//
// Lock order: the binding-list mutex before the client list's; never together with the
// device list's.
#pragma once

#include "core/locked_list.h"

#include <cstdint>

struct Binding {
    uint16_t bindingId; // from the connection-id counter; never 0
    uint16_t connectionId;
    uint32_t deviceAddress;
    uint32_t startTime; // CLOCK_MONOTONIC seconds at binding; 0 when the clock failed
    char clientName[64];
};

enum BindResult : int32_t {
    BIND_OK = 1,
    BIND_ERROR = -1,
    BIND_UNAUTHORIZED = -4,
    BIND_TRY_AGAIN = -6,
    BIND_PASSWORD_REQUIRED = -7,
    BIND_UNKNOWN_ERROR = -8,
};

extern LockedList<Binding>* bindingList;

// Start-up, with the device list / shutdown, after the device manager stopped.
void createBindingList();
void destroyBindingList();

// The connection that holds the device's binding, or 0 when nobody uses it. Device requests
// are served only for that connection.
uint16_t deviceHolder(uint32_t address);
// The id of the device's binding, or 0 when nobody uses it.
uint16_t bindingOfDevice(uint32_t address);

// Releases of one binding are serialised: the first claims it, a later one waits until that
// release has ended and then finds the binding gone. Neither is called with a lock held.
// Claims the binding and copies it into `copy`; false when it is not listed.
bool claimBinding(uint16_t bindingId, Binding* copy);
// Unlists and frees the claimed binding; the claim ends with it.
void removeClaimedBinding(uint16_t bindingId);
// Tests: `hook` runs each time a release or a bind starts to wait for another release of the
// binding to end, under the binding-list lock (it must not take it); nullptr: none.
void setReleaseWaitHookForTesting(void (*hook)(uint16_t bindingId));

// Takes the device into use for the connection and answers it with MSG_USE_DEVICE_REPLY, or
// does nothing when the device or connection is gone or the device is in use. Runs on the
// bind thread only.
void bindDevice(uint16_t connectionId, uint32_t address);
