#include "relay/rendezvous_exchange.h"

#include <cstring>
#include <netinet/in.h>

namespace {

constexpr uint32_t bit(uint8_t type) {
    return uint32_t(1) << type;
}

struct ExpectedRow {
    RvStage stage;
    RvSource source;
    uint32_t types;
};

constexpr uint32_t fromServer = bit(RV_PEER_REQUEST) | bit(RV_KEEPALIVE_ACK);

// Who may send what, and when. The rendezvous server sends peer requests and keepalive answers
// throughout (a peer that missed this side's answer asks again). Until a peer is taken a punch
// may come from anywhere, even before its request; once requested, a reply to this side's punch
// too. Once a peer is taken, its reply may still come from anywhere (its key proves it), but an
// ack, which carries no key, only from the address the peer was taken at.
const ExpectedRow expectedRows[] = {
    {RV_STAGE_IDLE, RV_FROM_SERVER, fromServer},
    {RV_STAGE_IDLE, RV_FROM_ANYONE, bit(RV_PUNCH)},
    {RV_STAGE_REQUESTED, RV_FROM_SERVER, fromServer},
    {RV_STAGE_REQUESTED, RV_FROM_ANYONE, bit(RV_PUNCH) | bit(RV_PUNCH_REPLY)},
    {RV_STAGE_ANSWERED, RV_FROM_SERVER, fromServer},
    {RV_STAGE_ANSWERED, RV_FROM_ANYONE, bit(RV_PUNCH_REPLY)},
    {RV_STAGE_ANSWERED, RV_FROM_PEER, bit(RV_PUNCH_ACK)},
    {RV_STAGE_DONE, RV_FROM_SERVER, fromServer},
};

// The slot the next entry of a ring of `capacity` fills: the oldest once the ring is full.
size_t ringSlot(size_t* next, size_t* used, size_t capacity) {
    size_t slot = *next;
    *next = (slot + 1) % capacity;
    if (*used < capacity) ++*used;
    return slot;
}

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
}

// The slot a punch from the IPv4 source `from` fills: the one its address holds, else a free
// one, else the one kept longest.
size_t earlyPunchSlot(RendezvousExchange* x, const sockaddr_storage& from) {
    size_t oldest = 0;
    for (size_t i = 0; i < x->earlyPunchCount; ++i) {
        if (sameHost(x->earlyPunches[i].from, from)) return i;
        if (x->earlyPunches[i].receivedMs < x->earlyPunches[oldest].receivedMs) oldest = i;
    }
    return x->earlyPunchCount < RV_EARLY_PUNCHES_KEPT ? x->earlyPunchCount++ : oldest;
}

bool requested(const RendezvousExchange& x, const uint8_t* key) {
    for (size_t i = 0; i < x.requests; ++i)
        if (memcmp(x.requestKeys[i], key, RV_KEY_SIZE) == 0) return true;
    return false;
}

bool fromTakenPeer(const RendezvousExchange& x, const uint8_t* d, const uint8_t* key) {
    return rvAnnouncementId(d) == x.peerAnnouncementId &&
           memcmp(d + RV_RELAY_ID_AT, x.peerRelayId, sizeof x.peerRelayId) == 0 &&
           memcmp(key, x.peerKey, RV_KEY_SIZE) == 0;
}

} // namespace

bool rvSameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

uint32_t rvExpectedTypes(RvStage stage, unsigned sources) {
    uint32_t types = 0;
    for (const ExpectedRow& row : expectedRows)
        if (row.stage == stage && (sources & row.source)) types |= row.types;
    return types;
}

unsigned rvSourcesOf(const RendezvousExchange& x, const sockaddr_storage& server,
                     const sockaddr_storage& from) {
    if (from.ss_family != AF_INET) return 0;
    unsigned sources = RV_FROM_ANYONE;
    if (rvSameEndpoint(from, server)) sources |= RV_FROM_SERVER;
    if (rvSameEndpoint(from, x.peerAddress)) sources |= RV_FROM_PEER;
    return sources;
}

bool rvFitsExchange(const RendezvousExchange& x, unsigned sources, const uint8_t* d) {
    if (d[0] >= 32 || !(rvExpectedTypes(x.stage, sources) & bit(d[0]))) return false;
    switch (d[0]) {
    case RV_PUNCH:
        return requested(x, d + RV_PUNCH_KEY_AT);
    case RV_PUNCH_REPLY:
        if (memcmp(d + RV_REPLY_SERIAL_AT, x.punchSerial, RV_SERIAL_FIELD_SIZE) != 0) return false;
        return x.stage == RV_STAGE_REQUESTED ? requested(x, d + RV_REPLY_KEY_AT)
                                             : fromTakenPeer(x, d, d + RV_REPLY_KEY_AT);
    case RV_PUNCH_ACK: // a peer need not zero the rest
        return rvAnnouncementId(d) == x.peerAnnouncementId;
    default: // RV_PEER_REQUEST and RV_KEEPALIVE_ACK fix no further byte
        return true;
    }
}

void rvRecordRequest(RendezvousExchange* x, const uint8_t* d) {
    const uint8_t* key = d + RV_REQUEST_KEY_AT;
    if (requested(*x, key)) return;
    size_t slot = ringSlot(&x->nextRequest, &x->requests, RV_REQUESTS_KEPT);
    memcpy(x->requestKeys[slot], key, RV_KEY_SIZE);
}

bool rvKeepEarlyPunch(RendezvousExchange* x, unsigned sources, const sockaddr_storage& from,
                      const uint8_t* d, int64_t nowMs) {
    if (d[0] != RV_PUNCH || !(rvExpectedTypes(x->stage, sources) & bit(RV_PUNCH)) ||
        requested(*x, d + RV_PUNCH_KEY_AT))
        return false;
    RvEarlyPunch& kept = x->earlyPunches[earlyPunchSlot(x, from)];
    kept.receivedMs = nowMs;
    kept.from = from;
    memcpy(kept.datagram, d, RV_DATAGRAM_SIZE);
    return true;
}

const RvEarlyPunch* rvEarlyPunchFor(const RendezvousExchange& x, const uint8_t* request,
                                    int64_t nowMs) {
    const RvEarlyPunch* earliest = nullptr;
    for (size_t i = 0; i < x.earlyPunchCount; ++i) {
        const RvEarlyPunch& p = x.earlyPunches[i];
        if (nowMs - p.receivedMs > RV_EARLY_PUNCH_MS ||
            memcmp(p.datagram + RV_PUNCH_KEY_AT, request + RV_REQUEST_KEY_AT, RV_KEY_SIZE) != 0)
            continue;
        if (!earliest || p.receivedMs < earliest->receivedMs) earliest = &p;
    }
    return earliest;
}

void rvTakePeer(RendezvousExchange* x, const sockaddr_storage& from, const uint8_t* d) {
    const bool punch = d[0] == RV_PUNCH;
    x->peerAddress = from;
    x->peerAnnouncementId = rvAnnouncementId(d);
    memcpy(x->peerRelayId, d + RV_RELAY_ID_AT, sizeof x->peerRelayId);
    memcpy(x->peerSerial, d + (punch ? RV_PUNCH_SERIAL_AT : RV_REPLY_SERIAL_AT),
           RV_SERIAL_FIELD_SIZE);
    memcpy(x->peerKey, d + (punch ? RV_PUNCH_KEY_AT : RV_REPLY_KEY_AT), RV_KEY_SIZE);
}
