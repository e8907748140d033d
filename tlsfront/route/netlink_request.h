// One request to the kernel over an rtnetlink socket, and the wait for its acknowledgement.
#pragma once

#include "route/netlink_message.h"

#include <cstdint>

// Numbers the requests of one run, from 1.
struct NetlinkSequence {
    uint32_t next = 1;
};

// Stamps the next sequence number, sends to the kernel (port id 0) and returns netlinkReadAck;
// a send failure gives -errno.
int netlinkRequest(int fd, NetlinkMessage* message, NetlinkSequence* sequence);

// Reads datagrams (up to 4096 bytes) until an NLMSG_ERROR answering `sequence`; returns its
// error field (0 = acknowledged, -5 when that answer is shorter than 36 bytes) or -errno of a
// failed receive. Datagrams too short or with a bad first length are skipped.
int netlinkReadAck(int fd, uint32_t sequence);
