// Port claims on hubs (ClaimPorts, ClaimPort): a claimed port's devices are left alone by the
// kernel's drivers for as long as the hub's node stays open.
#pragma once

#include "core/locked_list.h"

#include <cstdint>
#include <string>

struct ClaimedHub {
    int32_t fd;             // the hub's usbfs node, write-only; closing it ends the claims
    char hubSysfsPath[256]; // as admission got it
};

// One entry per hub whose ports were claimed; released at shutdown.
extern LockedList<ClaimedHub>* claimedHubList;

// The hub number: the digits of the last component of its sysfs path (1-1 gives 11).
std::string hubNumberOf(const char* hubSysfsPath);

// ClaimPorts "1", for a hub found by a scan: claims ports 1 to maxchild, once per hub.
void claimAllPorts(const std::string& hubUevent, const char* hubSysfsPath);

// ClaimPort set: claims the ports of this hub that the list names (hub number followed by one
// port digit). Returns false, doing nothing, when no entry names the hub.
bool claimListedPorts(const std::string& hubUevent, const char* hubSysfsPath,
                      const std::string& claimPortValue);

// listClear item function: closes the node (ending the claims), logs, frees the record.
void releaseClaimedHub(ClaimedHub* hub);
