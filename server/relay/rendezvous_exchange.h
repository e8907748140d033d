// The punch exchange of one standing announcement and the filter every received datagram
// passes. The cipher has no check value: any 90 bytes decipher to something, and a stranger's
// datagrams decipher to every type in turn. So a datagram counts only when its source may send
// it now and its deciphered fields fit the exchange in progress; every other one is noise,
// dropped before deciphering where its source alone rules it out. A punch, and the reply to
// this side's punch, may come from any address (the peer's NAT may pool public addresses): the
// requested or taken peer's key it carries proves it. The peer's punch may also overtake the
// server's request that names it, so until a peer is taken a punch that no request names yet
// is kept for a while, to be taken when its request comes.
#pragma once

#include "relay/rendezvous_datagram.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// How far the exchange has come.
enum RvStage : uint8_t {
    RV_STAGE_IDLE,      // announced; no peer request yet
    RV_STAGE_REQUESTED, // the requested peers punched; none taken
    RV_STAGE_ANSWERED,  // the peer's RV_PUNCH answered; its RV_PUNCH_REPLY or RV_PUNCH_ACK awaited,
                        // and a repeated peer request punches it again
    RV_STAGE_DONE,      // answered back; only the hand-over is left
};

// What the exchange knows a source address as; bits, since one address can be several.
enum RvSource : uint8_t {
    RV_FROM_SERVER = 1, // the rendezvous server's address and port
    RV_FROM_PEER = 2,   // the taken peer's address and port
    RV_FROM_ANYONE = 4, // every IPv4 source
};

// Peer requests kept per announcement; a further one replaces the oldest. A datagram that
// only deciphers to RV_PEER_REQUEST adds a key nobody holds, so it does not push the genuine
// request out unless many such datagrams arrive between the request and the peer's punch.
constexpr size_t RV_REQUESTS_KEPT = 8;

// Punches kept for a request yet to come, and how long one counts. Noise deciphers to RV_PUNCH
// one datagram in 256, and a sender that varies the first byte makes it do so at will; so each
// source address (whatever its port, which any sender picks freely) keeps only its latest
// punch, and a punch from a further address replaces the oldest. A flood from one address then
// takes one slot and never the genuine punch's.
constexpr size_t RV_EARLY_PUNCHES_KEPT = 8;
constexpr int64_t RV_EARLY_PUNCH_MS = 5000;

struct RvEarlyPunch {
    int64_t receivedMs; // monotonic
    sockaddr_storage from;
    uint8_t datagram[RV_DATAGRAM_SIZE]; // deciphered
};

struct RendezvousExchange {
    RvStage stage;
    uint8_t requestKeys[RV_REQUESTS_KEPT][RV_KEY_SIZE];
    size_t requests;    // slots in use
    size_t nextRequest; // the slot the next request fills
    RvEarlyPunch earlyPunches[RV_EARLY_PUNCHES_KEPT];
    size_t earlyPunchCount;                    // slots in use
    uint8_t punchSerial[RV_SERIAL_FIELD_SIZE]; // the serial field of this side's RV_PUNCH
    // The taken peer, from its punch datagram.
    sockaddr_storage peerAddress;
    uint32_t peerAnnouncementId;
    uint8_t peerRelayId[16];
    uint8_t peerSerial[RV_SERIAL_FIELD_SIZE];
    uint8_t peerKey[RV_KEY_SIZE];
};

// The types (mask of 1 << type) that a datagram from `sources` may carry in `stage`; 0 means
// it is dropped unread. RV_NOTICE has no effect and so is never among them.
uint32_t rvExpectedTypes(RvStage stage, unsigned sources);

// The RvSource bits of `from`, for the exchange `x` of the announcement at `server`.
unsigned rvSourcesOf(const RendezvousExchange& x, const sockaddr_storage& server,
                     const sockaddr_storage& from);

// Whether the deciphered datagram `plain` from `sources` is one to act on: its type expected
// now, and the fields its layout fixes consistent with the exchange (a key of a peer request,
// this side's serial echoed, the taken peer's announcement id, relay id and key).
bool rvFitsExchange(const RendezvousExchange& x, unsigned sources, const uint8_t* plain);

// Keeps the key of the RV_PEER_REQUEST `plain`, unless it is kept already.
void rvRecordRequest(RendezvousExchange* x, const uint8_t* plain);

// Keeps the deciphered datagram `plain` from `from` (its RvSource bits `sources`), received at
// `nowMs`, when it is an RV_PUNCH that the exchange may take but no kept request names: no
// peer is taken yet. It replaces the punch kept from the same IPv4 address, if any. True when
// kept.
bool rvKeepEarlyPunch(RendezvousExchange* x, unsigned sources, const sockaddr_storage& from,
                      const uint8_t* plain, int64_t nowMs);

// The earliest kept punch, received within RV_EARLY_PUNCH_MS before `nowMs`, that carries the
// key of the RV_PEER_REQUEST `request`; null when there is none.
const RvEarlyPunch* rvEarlyPunchFor(const RendezvousExchange& x, const uint8_t* request,
                                    int64_t nowMs);

// Takes the peer at `from` from its RV_PUNCH or RV_PUNCH_REPLY `plain`.
void rvTakePeer(RendezvousExchange* x, const sockaddr_storage& from, const uint8_t* plain);

bool rvSameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b);
