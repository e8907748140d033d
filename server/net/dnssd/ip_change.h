// The address watcher of the responder: a NETLINK_ROUTE socket on the IPv4 address group.
#pragma once

#include <atomic>

// Runs until `stop` is set (checked at least once a second); sets `changed` when an IPv4
// address appears that the machine did not have before (a lifetime refresh of a known address
// changes nothing).
void ipChange(std::atomic<bool>& stop, std::atomic<bool>& changed);
