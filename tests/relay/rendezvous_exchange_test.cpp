/*
 * Exercises the decisions a rendezvous exchange takes on incoming datagrams, one step at a time
 * and without sockets. A source address becomes a set of source bits, those bits and the stage
 * give the types worth deciphering, and a deciphered datagram must then fit what the exchange
 * knows. Later tests follow the two stores behind this: the recent peer requests, and the punches
 * that came before the request naming their key. Datagrams supplies the bytes and exchangeIn the
 * starting states; times are plain numbers passed in, so nothing waits.
 */
#include "relay/rendezvous_exchange.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace {

// Every IPv4 source counts as ANYONE; the server's and the taken peer's are more besides.
constexpr unsigned ANYONE = RV_FROM_ANYONE, SERVER = RV_FROM_SERVER | ANYONE,
                   PEER = RV_FROM_PEER | ANYONE;

// Type t is bit t, so {7, 8, 10} gives 0x80 + 0x100 + 0x400 = 0x580. A type of 32 or more has no
// bit in the mask and must not be listed.
uint32_t types(std::initializer_list<uint8_t> list) {
    uint32_t mask = 0;
    for (uint8_t t : list)
        mask |= uint32_t(1) << t;
    return mask;
}

sockaddr_storage address(const char* ip, uint16_t port) {
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
    return s;
}

void putId(uint8_t* d, uint32_t id) {
    d[1] = uint8_t(id >> 24);
    d[2] = uint8_t(id >> 16);
    d[3] = uint8_t(id >> 8);
    d[4] = uint8_t(id);
}

// The layouts written out with their own offsets, not the daemon's constants.
struct Datagrams {
    // The fill bytes differ, so a field read from the wrong offset or a mixed-up key shows as a
    // mismatch. The serial has room for 36 characters and a closing zero.
    uint8_t requestKey[32], otherKey[32], relayId[16], serial[37];
    uint32_t peerId = 0x7e000042;
    Datagrams() {
        memset(requestKey, 0x5a, 32);
        memset(otherKey, 0xc3, 32);
        memset(relayId, 0x11, 16);
        memset(serial, 0, 37);
        memcpy(serial, "OWN-SERIAL", 10);
    }
    // The key fills bytes 5 to 36; then come two endpoints of six bytes, port before address, at
    // 37 and 43. The socket fields are already in network order and are copied without conversion.
    void request(uint8_t* d, const uint8_t* key, const char* ip1, const char* ip2) const {
        memset(d, 0, 90);
        d[0] = 7;
        memcpy(d + 5, key, 32);
        sockaddr_storage e1 = address(ip1, 4000), e2 = address(ip2, 4001);
        memcpy(d + 37, &reinterpret_cast<sockaddr_in&>(e1).sin_port, 2);
        memcpy(d + 39, &reinterpret_cast<sockaddr_in&>(e1).sin_addr, 4);
        memcpy(d + 43, &reinterpret_cast<sockaddr_in&>(e2).sin_port, 2);
        memcpy(d + 45, &reinterpret_cast<sockaddr_in&>(e2).sin_addr, 4);
    }
    // Type, the peer's announcement id and, but for the ack, its relay id; the rest zero.
    void start(uint8_t* d, uint8_t type) const {
        memset(d, 0, 90);
        d[0] = type;
        putId(d, peerId);
        if (type != 11) memcpy(d + 5, relayId, 16);
    }
    void punch(uint8_t* d, const uint8_t* key) const {
        start(d, 8);
        memcpy(d + 21, key, 32);
        memcpy(d + 53, "PEER-SERIAL", 11);
    }
    // Unlike a punch, a reply has a serial first: it echoes the one from this side's punch, and
    // the key follows at 21 + 37 = 58.
    void reply(uint8_t* d, const uint8_t* key) const {
        start(d, 9);
        memcpy(d + 21, serial, 37);
        memcpy(d + 58, key, 32);
    }
};

const sockaddr_storage server = address("198.18.0.1", 443);

// An exchange with one peer request (endpoints 198.18.0.2 and 10.0.0.2) in `stage`; from
// ANSWERED on, the peer at 198.18.0.2:5000 is taken from its punch.
RendezvousExchange exchangeIn(RvStage stage, const Datagrams& g) {
    RendezvousExchange x{};
    uint8_t d[90];
    if (stage != RV_STAGE_IDLE) {
        g.request(d, g.requestKey, "198.18.0.2", "10.0.0.2");
        rvRecordRequest(&x, d);
        // A reply to this side's punch fits only if it echoes this serial, so the exchange must
        // hold the one that Datagrams::reply writes.
        memcpy(x.punchSerial, g.serial, 37);
    }
    if (stage == RV_STAGE_ANSWERED || stage == RV_STAGE_DONE) {
        g.punch(d, g.requestKey);
        rvTakePeer(&x, address("198.18.0.2", 5000), d);
    }
    // The stage is set last and by hand, so the state doesn't depend on what the calls above do to
    // it.
    x.stage = stage;
    return x;
}

} // namespace

// Who may send which type in each stage; an empty set is dropped before deciphering.
TEST(RendezvousExchange, ExpectedTypesBySourceAndStage) {
    // The server's bits include ANYONE, so its address may also send peer types. Requests and
    // keepalive answers (7 and 10) need the server's bit, a punch (8) stops counting once a peer
    // is taken, and an ack (11) counts just from that peer while the stage is ANSWERED. With no
    // bits nothing is expected.
    struct Case {
        RvStage stage;
        unsigned sources;
        uint32_t expected;
    } cases[] = {
        {RV_STAGE_IDLE, SERVER, types({7, 8, 10})},
        {RV_STAGE_IDLE, ANYONE, types({8})},
        {RV_STAGE_IDLE, 0, 0},
        {RV_STAGE_REQUESTED, SERVER, types({7, 8, 9, 10})},
        {RV_STAGE_REQUESTED, ANYONE, types({8, 9})},
        {RV_STAGE_REQUESTED, 0, 0},
        {RV_STAGE_ANSWERED, SERVER, types({7, 9, 10})},
        {RV_STAGE_ANSWERED, ANYONE, types({9})},
        {RV_STAGE_ANSWERED, PEER, types({9, 11})},
        {RV_STAGE_ANSWERED, 0, 0},
        {RV_STAGE_DONE, SERVER, types({7, 10})},
        {RV_STAGE_DONE, PEER, 0},
        {RV_STAGE_DONE, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, rvExpectedTypes(c.stage, c.sources))
            << "stage " << int(c.stage) << " sources " << c.sources;
}

TEST(RendezvousExchange, SourcesOfAnAddress) {
    Datagrams g;
    RendezvousExchange requested = exchangeIn(RV_STAGE_REQUESTED, g);
    RendezvousExchange answered = exchangeIn(RV_STAGE_ANSWERED, g);
    // Address and port must both match before the server's or the peer's bit is set. An endpoint
    // named in a request earns no bit of its own.
    struct Case {
        const char* name;
        const RendezvousExchange* x;
        sockaddr_storage from;
        unsigned expected;
    } cases[] = {
        {"the server's address and port", &requested, server, SERVER},
        {"the server's host, another port", &requested, address("198.18.0.1", 444), ANYONE},
        {"an endpoint of the request", &requested, address("198.18.0.2", 4000), ANYONE},
        {"a stranger", &requested, address("198.18.0.3", 4000), ANYONE},
        {"the taken peer", &answered, address("198.18.0.2", 5000), PEER},
        {"the peer's host, another port", &answered, address("198.18.0.2", 5001), ANYONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, rvSourcesOf(*c.x, server, c.from)) << c.name;
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    EXPECT_EQ(0u, rvSourcesOf(requested, server, v6));
}

// Deciphered datagrams: acted on only when the type is expected and the fixed fields fit.
TEST(RendezvousExchange, FieldsMustFitTheExchange) {
    Datagrams g;
    enum Kind { REQUEST, PUNCH, REPLY, ACK, BARE }; // BARE: zeros after the type byte
    constexpr int NONE = -1;
    // A punch or a first reply must carry a requested key, and the reply also this side's serial.
    // Once a peer is taken, a reply must match that peer's announcement id, relay id and key but
    // may come from another address, while an ack must come from the peer's own address and is
    // judged by its id alone. Type 200 lies past the 32-bit mask, so it has to be refused before
    // it serves as a shift count.
    struct Case {
        const char* name;
        RvStage stage;
        unsigned sources;
        Kind kind;
        uint8_t type; // for BARE
        bool otherKey;
        // The offsets pick out fields: 1 and 4 lie in the announcement id, 20 ends the relay id,
        // and 40 falls in the echoed serial. Bytes 5 and 89 of an ack and 50 of a keepalive answer
        // must not matter.
        int flip; // a byte to change, or NONE
        bool expected;
    } cases[] = {
        {"peer request, idle", RV_STAGE_IDLE, SERVER, REQUEST, 7, true, NONE, true},
        {"another peer request", RV_STAGE_REQUESTED, SERVER, REQUEST, 7, true, NONE, true},
        {"the peer request again once its peer is taken", RV_STAGE_ANSWERED, SERVER, REQUEST, 7,
         false, NONE, true},
        {"keepalive answer", RV_STAGE_ANSWERED, SERVER, BARE, 10, false, 50, true},
        {"notice", RV_STAGE_IDLE, SERVER, BARE, 12, false, NONE, false},
        {"type 6", RV_STAGE_IDLE, SERVER, BARE, 6, false, NONE, false},
        {"type 200", RV_STAGE_REQUESTED, SERVER, BARE, 200, false, NONE, false},
        {"punch with the requested key", RV_STAGE_REQUESTED, ANYONE, PUNCH, 8, false, NONE, true},
        {"punch with another key", RV_STAGE_REQUESTED, ANYONE, PUNCH, 8, true, NONE, false},
        {"punch from the server's address", RV_STAGE_REQUESTED, SERVER, PUNCH, 8, false, NONE,
         true},
        {"punch before any request", RV_STAGE_IDLE, ANYONE, PUNCH, 8, false, NONE, false},
        {"second punch once answered", RV_STAGE_ANSWERED, PEER, PUNCH, 8, false, NONE, false},
        {"reply to this side's punch", RV_STAGE_REQUESTED, ANYONE, REPLY, 9, false, NONE, true},
        {"reply with another key", RV_STAGE_REQUESTED, ANYONE, REPLY, 9, true, NONE, false},
        {"reply echoing another serial", RV_STAGE_REQUESTED, ANYONE, REPLY, 9, false, 40, false},
        {"reply from the taken peer", RV_STAGE_ANSWERED, PEER, REPLY, 9, false, NONE, true},
        {"reply, another announcement id", RV_STAGE_ANSWERED, PEER, REPLY, 9, false, 4, false},
        {"reply, another relay id", RV_STAGE_ANSWERED, PEER, REPLY, 9, false, 20, false},
        {"reply, another key", RV_STAGE_ANSWERED, PEER, REPLY, 9, true, NONE, false},
        {"reply from another address", RV_STAGE_ANSWERED, ANYONE, REPLY, 9, false, NONE, true},
        {"reply from another address, another key", RV_STAGE_ANSWERED, ANYONE, REPLY, 9, true, NONE,
         false},
        {"reply from another address, another relay id", RV_STAGE_ANSWERED, ANYONE, REPLY, 9, false,
         20, false},
        {"reply once done", RV_STAGE_DONE, PEER, REPLY, 9, false, NONE, false},
        {"ack from the taken peer", RV_STAGE_ANSWERED, PEER, ACK, 11, false, NONE, true},
        {"ack, another announcement id", RV_STAGE_ANSWERED, PEER, ACK, 11, false, 1, false},
        {"ack, byte 5 not zero", RV_STAGE_ANSWERED, PEER, ACK, 11, false, 5, true},
        {"ack, byte 89 not zero", RV_STAGE_ANSWERED, PEER, ACK, 11, false, 89, true},
        {"ack before any punch was answered", RV_STAGE_REQUESTED, ANYONE, ACK, 11, false, NONE,
         false},
        {"ack from the server", RV_STAGE_ANSWERED, SERVER, ACK, 11, false, NONE, false},
        {"ack from another address", RV_STAGE_ANSWERED, ANYONE, ACK, 11, false, NONE, false},
    };
    for (const Case& c : cases) {
        RendezvousExchange x = exchangeIn(c.stage, g);
        const uint8_t* key = c.otherKey ? g.otherKey : g.requestKey;
        uint8_t d[90] = {c.type};
        switch (c.kind) {
        case REQUEST:
            g.request(d, key, "1.2.3.4", "1.2.3.5");
            break;
        case PUNCH:
            g.punch(d, key);
            break;
        case REPLY:
            g.reply(d, key);
            break;
        case ACK:
            g.start(d, 11);
            break;
        case BARE:
            break;
        }
        // Flipping one bit changes the byte whatever the builder put there, so the case can't turn
        // into an unaltered datagram.
        if (c.flip != NONE) d[c.flip] ^= 1;
        EXPECT_EQ(c.expected, rvFitsExchange(x, c.sources, d)) << c.name;
    }
}

// Every request's key counts until eight later ones have replaced it; repeating a request
// replaces nothing.
TEST(RendezvousExchange, RequestsKeptOldestReplacedFirst) {
    Datagrams g;
    RendezvousExchange x{};
    uint8_t d[90], punch[90];
    g.request(d, g.requestKey, "198.18.0.2", "10.0.0.2");
    rvRecordRequest(&x, d);
    // A punch is refused while the stage is idle, so the stage is set by hand to let the keys
    // decide.
    x.stage = RV_STAGE_REQUESTED;
    uint8_t keys[RV_REQUESTS_KEPT][32];
    // Seven keys join the first one and fill the eight slots. Each is recorded twice; if a repeat
    // took a slot, requestKey would be pushed out before the check below.
    for (size_t i = 0; i + 1 < RV_REQUESTS_KEPT; ++i) {
        memset(keys[i], int(i + 1), 32);
        g.request(d, keys[i], "192.0.2.1", "192.0.2.2");
        rvRecordRequest(&x, d);
        rvRecordRequest(&x, d);
    }
    g.punch(punch, g.requestKey);
    EXPECT_TRUE(rvFitsExchange(x, ANYONE, punch)) << "eight requests kept";

    // This ninth key takes the slot of requestKey, the oldest. keys[0], next in age, and keys[7],
    // the newest, must both still count, which shows that the replacement went no further.
    memset(keys[7], 0x77, 32);
    g.request(d, keys[7], "192.0.2.1", "192.0.2.2");
    rvRecordRequest(&x, d);
    EXPECT_FALSE(rvFitsExchange(x, ANYONE, punch)) << "the oldest replaced";
    g.punch(punch, keys[0]);
    EXPECT_TRUE(rvFitsExchange(x, ANYONE, punch));
    g.punch(punch, keys[7]);
    EXPECT_TRUE(rvFitsExchange(x, ANYONE, punch));
}

// The peer is taken from whichever punch datagram came first, with the fields of its layout.
TEST(RendezvousExchange, PeerTakenFromPunchOrReply) {
    Datagrams g;
    uint8_t d[90];
    for (uint8_t type : {8, 9}) {
        RendezvousExchange x = exchangeIn(RV_STAGE_REQUESTED, g);
        if (type == 8)
            g.punch(d, g.requestKey);
        else
            g.reply(d, g.requestKey);
        sockaddr_storage from = address("198.18.0.2", 5000);
        // For a punch the key is read from 21, for a reply from 58; the id at 1 and the relay id
        // at 5 are common to both.
        rvTakePeer(&x, from, d);
        EXPECT_TRUE(rvSameEndpoint(x.peerAddress, from));
        EXPECT_EQ(g.peerId, x.peerAnnouncementId);
        EXPECT_EQ(0, memcmp(x.peerRelayId, g.relayId, 16));
        EXPECT_EQ(0, memcmp(x.peerKey, g.requestKey, 32));
        EXPECT_EQ(0, memcmp(x.peerSerial, d + (type == 8 ? 53 : 21), 37)) << int(type);
    }
}

// A punch that no kept request names waits, until a peer is taken, for the request naming it.
TEST(RendezvousExchange, PunchesKeptOnlyWhileTheyMayStillBeTaken) {
    Datagrams g;
    const sockaddr_storage from = address("198.18.0.9", 6000);
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    enum Kind { PUNCH, REPLY, REQUEST };
    // Whether a punch is kept turns on three things: no peer taken yet, an IPv4 source, and a key
    // that no stored request names. A punch whose key is already stored can be taken at once, so
    // it needs no slot.
    struct Case {
        const char* name;
        RvStage stage;
        const sockaddr_storage* from;
        Kind kind;
        bool otherKey;
        bool kept;
    } cases[] = {
        {"punch before any request", RV_STAGE_IDLE, &from, PUNCH, false, true},
        {"punch for a request yet to come", RV_STAGE_REQUESTED, &from, PUNCH, true, true},
        {"punch from the server's address", RV_STAGE_IDLE, &server, PUNCH, false, true},
        {"punch of the kept request, taken at once", RV_STAGE_REQUESTED, &from, PUNCH, false,
         false},
        {"punch once a peer is taken", RV_STAGE_ANSWERED, &from, PUNCH, true, false},
        {"punch once done", RV_STAGE_DONE, &from, PUNCH, true, false},
        {"punch from an IPv6 source", RV_STAGE_IDLE, &v6, PUNCH, false, false},
        {"reply before any request", RV_STAGE_IDLE, &from, REPLY, false, false},
        {"peer request from a stranger", RV_STAGE_IDLE, &from, REQUEST, false, false},
    };
    for (const Case& c : cases) {
        RendezvousExchange x = exchangeIn(c.stage, g);
        const uint8_t* key = c.otherKey ? g.otherKey : g.requestKey;
        uint8_t d[90];
        if (c.kind == PUNCH)
            g.punch(d, key);
        else if (c.kind == REPLY)
            g.reply(d, key);
        else
            g.request(d, key, "1.2.3.4", "1.2.3.5");
        // Derived from the address instead of being listed in the table, so the IPv6 case goes in
        // with no source bits.
        unsigned sources = rvSourcesOf(x, server, *c.from);
        EXPECT_EQ(c.kept, rvKeepEarlyPunch(&x, sources, *c.from, d, 1000)) << c.name;
        EXPECT_EQ(c.kept ? 1u : 0u, x.earlyPunchCount) << c.name;
    }
}

// A host keeps one slot, whatever its port; another address, or one of another family whose
// bytes where an IPv4 address would be match, is another host.
TEST(RendezvousExchange, KeptPunchReplacesOnlyThatOfTheSameIpv4Host) {
    Datagrams g;
    uint8_t punch[90];
    g.punch(punch, g.requestKey);
    const sockaddr_storage first = address("198.18.0.7", 7000);
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    // The IPv6 flow label lies where the IPv4 address does.
    reinterpret_cast<sockaddr_in6&>(v6).sin6_flowinfo =
        reinterpret_cast<const sockaddr_in&>(first).sin_addr.s_addr;
    struct Case {
        const char* name;
        sockaddr_storage from;
        size_t slots;
    } cases[] = {
        {"the same address, another port", address("198.18.0.7", 7001), 1},
        {"another address", address("198.18.0.8", 7000), 2},
        {"an IPv6 source with the address's bytes", v6, 2},
    };
    for (const Case& c : cases) {
        RendezvousExchange x{};
        ASSERT_TRUE(rvKeepEarlyPunch(&x, ANYONE, first, punch, 1000)) << c.name;
        // ANYONE is passed by hand even for the IPv6 source, for which rvSourcesOf gives no bits;
        // with none the punch would be refused and the host comparison would go untested.
        ASSERT_TRUE(rvKeepEarlyPunch(&x, ANYONE, c.from, punch, 1100)) << c.name;
        EXPECT_EQ(c.slots, x.earlyPunchCount) << c.name;
        // The second punch is expected at the end, both when it was appended (index 1) and when it
        // replaced the single entry (index 0).
        EXPECT_EQ(c.from.ss_family, x.earlyPunches[c.slots - 1].from.ss_family) << c.name;
    }
}

// When the request comes, the earliest kept punch with its key counts, for a few seconds.
TEST(RendezvousExchange, KeptPunchTakenByTheRequestNamingItsKey) {
    Datagrams g;
    RendezvousExchange x{};
    uint8_t punch[90], other[90], request[90], otherRequest[90];
    g.punch(punch, g.requestKey);
    g.punch(other, g.otherKey);
    g.request(request, g.requestKey, "198.18.0.2", "10.0.0.2");
    g.request(otherRequest, g.otherKey, "198.18.0.2", "10.0.0.2");
    const sockaddr_storage first = address("198.18.0.7", 7000);
    const sockaddr_storage second = address("198.18.0.8", 8000);
    const sockaddr_storage third = address("198.18.0.9", 9000);
    EXPECT_EQ(nullptr, rvEarlyPunchFor(x, request, 1000)) << "nothing kept";
    // The oldest entry carries another key, so the lookup must pass over it to reach first and may
    // not simply return the earliest slot.
    ASSERT_TRUE(rvKeepEarlyPunch(&x, ANYONE, third, other, 900));
    ASSERT_TRUE(rvKeepEarlyPunch(&x, ANYONE, first, punch, 1000));
    ASSERT_TRUE(rvKeepEarlyPunch(&x, ANYONE, second, punch, 1100));

    // Lookups leave the entries in place, so the same request can be asked again below with later
    // times.
    const RvEarlyPunch* p = rvEarlyPunchFor(x, request, 1300);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(rvSameEndpoint(p->from, first)) << "the earliest of the two";
    EXPECT_EQ(0, memcmp(p->datagram, punch, 90));
    p = rvEarlyPunchFor(x, otherRequest, 1300);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(rvSameEndpoint(p->from, third));

    // The limit is inclusive. The punch kept at 1000 counts at 1000 + RV_EARLY_PUNCH_MS but not 1
    // ms later, when the one kept at 1100 is still 99 ms inside its limit; at 1101 +
    // RV_EARLY_PUNCH_MS that one has expired too.
    p = rvEarlyPunchFor(x, request, 1000 + RV_EARLY_PUNCH_MS);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(rvSameEndpoint(p->from, first)) << "still counts at its age limit";
    p = rvEarlyPunchFor(x, request, 1001 + RV_EARLY_PUNCH_MS);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(rvSameEndpoint(p->from, second)) << "the first is too old";
    EXPECT_EQ(nullptr, rvEarlyPunchFor(x, request, 1101 + RV_EARLY_PUNCH_MS));
}

// Noise that deciphers to RV_PUNCH, however much of it one address sends, takes one slot: the
// genuine punch from another address stays until punches from as many other addresses as
// there are slots have come after it. Its own address's later punch replaces it.
TEST(RendezvousExchange, KeptPunchPushedOutOnlyByOtherAddresses) {
    Datagrams g;
    uint8_t punch[90], noise[90], request[90];
    g.punch(punch, g.requestKey);
    // Noise has the punch layout but another key, so it takes a slot and yet can't answer the
    // request below.
    g.punch(noise, g.otherKey);
    g.request(request, g.requestKey, "198.18.0.2", "10.0.0.2");
    const sockaddr_storage peer = address("198.18.0.7", 7000);
    // With N = RV_EARLY_PUNCHES_KEPT, the peer's punch and noise from N - 1 addresses fill the
    // slots exactly; the Nth other address pushes out the oldest entry, the peer's. The number of
    // datagrams doesn't matter, as 65535 from one address still hold one slot.
    struct Case {
        const char* name;
        int addresses; // sending noise after the peer's punch, 198.18.1.1 onwards
        int each;      // noise punches from each, from ports 1 onwards
        bool fromPeer; // and one noise punch from the peer's address, another port
        bool taken;
    } cases[] = {
        {"none after it", 0, 0, false, true},
        {"from one address, every port", 1, 65535, false, true},
        {"from all other slots' worth of addresses", int(RV_EARLY_PUNCHES_KEPT) - 1, 50, false,
         true},
        {"from one address more than the other slots", int(RV_EARLY_PUNCHES_KEPT), 1, false, false},
        {"one from its own address", 0, 0, true, false},
    };
    for (const Case& c : cases) {
        RendezvousExchange x{};
        ASSERT_TRUE(rvKeepEarlyPunch(&x, ANYONE, peer, punch, 1000)) << c.name;
        int64_t now = 1000;
        for (int a = 0; a < c.addresses; ++a) {
            const std::string ip = "198.18.1." + std::to_string(a + 1);
            // The clock moves once per address, not per datagram. At one millisecond each, 65535
            // punches would outlast the few seconds a kept punch counts, and the peer's would be
            // missed for its age instead of for a lost slot.
            ++now;
            for (int i = 0; i < c.each; ++i) {
                // i + 1 ends at 65535, the highest port. A punch that replaces its host's earlier
                // one must still report true.
                ASSERT_TRUE(
                    rvKeepEarlyPunch(&x, ANYONE, address(ip.c_str(), uint16_t(i + 1)), noise, now))
                    << c.name;
            }
        }
        if (c.fromPeer) {
            ASSERT_TRUE(rvKeepEarlyPunch(&x, ANYONE, address("198.18.0.7", 7001), noise, ++now));
        }
        const RvEarlyPunch* p = rvEarlyPunchFor(x, request, now);
        EXPECT_EQ(c.taken, p != nullptr) << c.name;
        if (p) {
            EXPECT_TRUE(rvSameEndpoint(p->from, peer)) << c.name;
        }
        EXPECT_LE(x.earlyPunchCount, RV_EARLY_PUNCHES_KEPT) << c.name;
    }
}
