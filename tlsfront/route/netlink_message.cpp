/*
 * Lays out the route and rule requests in a fixed 64-byte buffer: a 16-byte header, a 12-byte
 * body, then 8-byte attributes. Building starts by zeroing the buffer, so fields left unset mean
 * zero, and the length in the header doubles as the append position. The sequence number is
 * stamped in afterwards, just before sending.
 */
#include "route/netlink_message.h"

#include <cstring>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

constexpr size_t kHeaderSize = 16; // length, type, flags, sequence, port id
constexpr size_t kBodySize = 12;   // rtmsg and fib_rule_hdr are both 12 bytes

// With NLM_F_EXCL an entry that already exists is answered with EEXIST instead of being replaced;
// the callers count that as success.
constexpr uint16_t kAddFlags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
constexpr uint16_t kDelFlags = NLM_F_REQUEST | NLM_F_ACK;

void startMessage(NetlinkMessage* m, uint16_t type, bool add) {
    memset(m->bytes, 0, sizeof m->bytes);
    netlinkPut32(m->bytes, kHeaderSize + kBodySize);
    netlinkPut16(m->bytes + 4, type);
    netlinkPut16(m->bytes + 6, add ? kAddFlags : kDelFlags);
}

} // namespace

uint16_t netlinkGet16(const uint8_t* p) {
    uint16_t v;
    // memcpy because the offset need not be aligned for a direct load.
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t netlinkGet32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void netlinkPut16(uint8_t* p, uint16_t value) {
    memcpy(p, &value, sizeof value);
}

void netlinkPut32(uint8_t* p, uint32_t value) {
    memcpy(p, &value, sizeof value);
}

uint32_t netlinkLength(const NetlinkMessage& message) {
    return netlinkGet32(message.bytes);
}

void netlinkAddU32(NetlinkMessage* message, uint16_t type, uint32_t value) {
    // Rounds up to a multiple of 4: after the fixed part 28 stays 28, and the attribute makes the
    // length 36. There is no bounds check: the rule's four attributes reach 60 of the 64 bytes, so
    // a fifth would not fit.
    uint32_t at = (netlinkLength(*message) + 3u) & ~3u;
    uint8_t* p = message->bytes + at;
    netlinkPut16(p, 8);
    netlinkPut16(p + 2, type);
    netlinkPut32(p + 4, value);
    netlinkPut32(message->bytes, at + 8);
}

void netlinkBuildRoute(NetlinkMessage* message, bool add, uint32_t loopbackIndex) {
    startMessage(message, add ? RTM_NEWROUTE : RTM_DELROUTE, add);
    // The destination length in body[1] stays 0, so the route matches every IPv4 address.
    uint8_t* body = message->bytes + kHeaderSize;
    body[0] = AF_INET;
    body[4] = uint8_t(kRouteTable);
    body[5] = RTPROT_BOOT;
    body[6] = RT_SCOPE_HOST;
    body[7] = RTN_LOCAL;
    // The body's table field is one byte wide; the attribute carries the full 32 bits.
    netlinkAddU32(message, RTA_TABLE, kRouteTable);
    netlinkAddU32(message, RTA_OIF, loopbackIndex);
}

void netlinkBuildRule(NetlinkMessage* message, bool add) {
    startMessage(message, add ? RTM_NEWRULE : RTM_DELRULE, add);
    uint8_t* body = message->bytes + kHeaderSize;
    body[0] = AF_INET;
    body[4] = uint8_t(kRouteTable);
    body[7] = FR_ACT_TO_TBL;
    netlinkAddU32(message, FRA_PRIORITY, kRulePriority);
    netlinkAddU32(message, FRA_FWMARK, kRuleMark);
    // A full mask makes the rule match only when the whole mark equals 119.
    netlinkAddU32(message, FRA_FWMASK, 0xffffffffu);
    netlinkAddU32(message, FRA_TABLE, kRouteTable);
}

void netlinkStamp(NetlinkMessage* message, uint32_t sequence) {
    netlinkPut32(message->bytes + 8, sequence);
}
