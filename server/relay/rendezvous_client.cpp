/*
 * Keeps a relay announced at a rendezvous server over UDP and hands a punched socket to a
 * callback. mainThread alternates between rendezvousAnnounce, which agrees a key and leaves an
 * accepted socket in the client, and serveAnnouncement, which runs three threads on that socket.
 * Incoming datagrams are filtered and deciphered by receiveThread and advance the exchange in
 * handleDatagram; answers go as plaintext items through sendQueue to sendThread, which enciphers
 * them. The atomic flags stop, lost, punchSent and punchDone end the loops. Callbacks and random
 * source must be filled in between create and start.
 */
#include "relay/rendezvous_client.h"

#include "core/log.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "relay/relay_timing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Sizes the array in rendezvousAnnounce and bounds the loop in localIpv4Addresses, so the two must
// keep using the same constant. Addresses beyond the eighth are not tried.
constexpr int MAX_LOCAL_ADDRESSES = 8;

enum WaitResult { READABLE, TIMED_OUT, WAIT_FAILED };

// An interrupted wait counts as a timeout.
WaitResult waitReadable(int socket, int ms) {
    pollfd p{socket, POLLIN, 0};
    int ready = poll(&p, 1, ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return TIMED_OUT;
    return ready < 0 ? WAIT_FAILED : READABLE;
}

// READ_SHORT has consumed a datagram, so a draining loop carries on; READ_NONE means there was
// nothing to take.
enum ReadResult { READ_DATAGRAM, READ_SHORT, READ_NONE, READ_FAILED };

// One datagram, waiting for it as `flags` (MSG_DONTWAIT or 0) and the socket's receive timeout
// say; of a longer one only the first 90 bytes are kept. A timeout or a signal reads nothing.
ReadResult readDatagram(int socket, uint8_t* datagram, sockaddr_storage* from, int flags) {
    socklen_t length = sizeof *from;
    // MSG_TRUNC makes recvfrom return the datagram's real length: one of 120 bytes gives n = 120
    // and passes as READ_DATAGRAM, one of 40 bytes gives READ_SHORT.
    ssize_t n = recvfrom(socket, datagram, RV_DATAGRAM_SIZE, flags | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(from), &length);
    // EAGAIN stands for both an empty queue under MSG_DONTWAIT and an expired receive timeout.
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? READ_NONE : READ_FAILED;
    return n < ssize_t(RV_DATAGRAM_SIZE) ? READ_SHORT : READ_DATAGRAM;
}

// The rendezvous server's answer of `type`: the first datagram within one receive timeout that
// is (or, with `cipher`, deciphers to) that type, into `plain`, with its source in `from`. The
// server may answer from another address or port than the request went to. Other datagrams
// are noise and do not end the wait.
bool receiveAnswer(int socket, const RendezvousCipher* cipher, uint8_t type, uint8_t* plain,
                   sockaddr_storage* from) {
    // The deadline is fixed once, so noise cannot stretch the wait: with a timeout of 1000 ms and
    // a stray datagram after 300 ms, the next poll gets about 700 ms.
    const int64_t deadline = relayMonotonicMs() + relayTiming.receiveTimeoutMs;
    for (int64_t left = relayTiming.receiveTimeoutMs; left > 0;
         left = deadline - relayMonotonicMs()) {
        WaitResult ready = waitReadable(socket, int(left));
        if (ready != READABLE) return false;
        uint8_t d[RV_DATAGRAM_SIZE];
        ReadResult result;
        // Drains what is queued before polling again; without MSG_DONTWAIT the read after the last
        // datagram would block instead of returning to the deadline check.
        while ((result = readDatagram(socket, d, from, MSG_DONTWAIT)) != READ_NONE) {
            if (result == READ_FAILED) return false;
            if (result != READ_DATAGRAM) continue;
            // The hello reply comes before a key exists, so it is read as it stands; the announce
            // reply is deciphered first.
            if (cipher)
                rendezvousDecrypt(cipher, d, plain);
            else
                memcpy(plain, d, RV_DATAGRAM_SIZE);
            if (plain[0] == type) return true;
        }
    }
    return false;
}

// The address length is that of sockaddr_in, so `to` must hold an IPv4 address. MSG_NOSIGNAL keeps
// a broken socket from raising SIGPIPE; the failure shows in the result instead.
bool sendDatagram(int socket, const uint8_t* datagram, const sockaddr_storage& to) {
    ssize_t n = sendto(socket, datagram, RV_DATAGRAM_SIZE, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    return n == ssize_t(RV_DATAGRAM_SIZE);
}

void freeItem(RendezvousSendItem* item) {
    free(item);
}

// Copies the datagram, address and key, so callers may pass stack buffers. The queue owns the item
// until sendThread pops it or listClear frees it. When memory runs out the datagram is dropped.
void queueDatagram(RendezvousClient* c, const uint8_t* datagram, const sockaddr_storage& to,
                   const uint8_t* key, bool toServer) {
    auto* item = static_cast<RendezvousSendItem*>(calloc(1, sizeof(RendezvousSendItem)));
    if (!item) return;
    memcpy(item->datagram, datagram, RV_DATAGRAM_SIZE);
    item->destination = to;
    memcpy(item->key, key, RV_KEY_SIZE);
    item->toServer = toServer;
    listAppend(c->sendQueue, item);
}

// A punch needs both flags: punchSent means our reply or acknowledgement has left the socket,
// punchDone that the peer's has arrived. With one alone, the other half of the exchange is still
// under way.
bool announcementOver(RendezvousClient* c) {
    return c->stop || c->lost || (c->punchSent && c->punchDone);
}

// `naps` naps, ending early when `over` says so; true when the wait ran its full length.
bool nap(RendezvousClient* c, int naps, bool (*over)(RendezvousClient*)) {
    for (int i = 0; i < naps; ++i) {
        if (over(c)) return false;
        // Splits the milliseconds for nanosleep: 1500 becomes 1 s and 500000000 ns.
        timespec rest{relayTiming.napMs / 1000, long(relayTiming.napMs % 1000) * 1000000L};
        // nanosleep writes the unslept time back into `rest`, so a signal does not shorten the
        // nap.
        while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
        }
    }
    // Checks once more, because a flag may have been raised during the last nap.
    return !over(c);
}

bool retryWaitOver(RendezvousClient* c) {
    return c->stop || c->lost;
}

// The sockets are bound to port 0, so the port the kernel picked can be learnt only from the
// socket itself.
sockaddr_storage localAddressOf(int socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    return local;
}

// `addresses` must have room for MAX_LOCAL_ADDRESSES entries. A failed lookup gives 0, which makes
// the announcement run try no socket and fail.
int localIpv4Addresses(in_addr* addresses) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    for (ifaddrs* a = list; a && count < MAX_LOCAL_ADDRESSES; a = a->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        in_addr address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if (address.s_addr == htonl(INADDR_LOOPBACK)) continue;
        addresses[count++] = address;
    }
    freeifaddrs(list);
    return count;
}

// NEXT_RESOLVED moves on to the server's next resolved address. REFUSED ends that inner loop too,
// but the next local address is still tried.
enum AnnounceResult { ANNOUNCE_NEXT_RESOLVED, ANNOUNCE_REFUSED, ANNOUNCE_ACCEPTED };

// HELLO, HELLO_REPLY, ANNOUNCE, ANNOUNCE_REPLY with one resolved rendezvous address. The hello
// reply's source takes the place of that address; the announce reply's is kept for keepalives.
AnnounceResult announceTo(RendezvousClient* c, int socket, RelayKeyPair* pair, const uint8_t* hello,
                          sockaddr_storage server) {
    // `server` is a by-value copy, so overwriting it with the reply's source leaves the caller's
    // address untouched.
    if (!sendDatagram(socket, hello, server)) return ANNOUNCE_NEXT_RESOLVED;
    uint8_t d[RV_DATAGRAM_SIZE];
    if (!receiveAnswer(socket, nullptr, RV_HELLO_REPLY, d, &server)) return ANNOUNCE_NEXT_RESOLVED;
    uint8_t key[RV_KEY_SIZE];
    if (relayKeyAgree(pair, d + RV_SERVER_KEY_AT, c->random, c->randomState, key) != 0)
        return ANNOUNCE_NEXT_RESOLVED;
    // Must precede the announce, which is enciphered with this key, as is its reply.
    rendezvousCipherUse(&c->ownCipher, key);
    uint32_t announcementId = rvAnnouncementId(d);
    sockaddr_storage local = localAddressOf(socket);
    uint8_t plain[RV_DATAGRAM_SIZE], cipher[RV_DATAGRAM_SIZE];
    rvBuildAnnounce(plain, announcementId, c->relayId, c->pin,
                    reinterpret_cast<sockaddr_in&>(local));
    rendezvousEncrypt(&c->ownCipher, plain, cipher);
    if (!sendDatagram(socket, cipher, server)) return ANNOUNCE_NEXT_RESOLVED;
    sockaddr_storage from;
    if (!receiveAnswer(socket, &c->ownCipher, RV_ANNOUNCE_REPLY, plain, &from))
        return ANNOUNCE_NEXT_RESOLVED;
    if (plain[RV_STATUS_AT] == 0) return ANNOUNCE_REFUSED;
    // The key, address and id reach the client only on acceptance, so a failed attempt does not
    // leave a half-set announcement behind.
    memcpy(c->ownKey, key, RV_KEY_SIZE);
    c->serverAddress = from;
    c->announcementId = announcementId;
    return ANNOUNCE_ACCEPTED;
}

// Expects c->socket to be negative on entry and reports success by setting it. One key pair and
// one hello serve the whole run, whichever local address and server address are tried.
void rendezvousAnnounce(RendezvousClient* c) {
    RelayKeyPair pair;
    uint8_t publicKey[RV_KEY_SIZE];
    RelayKeyStep step;
    int rc = relayKeyPairMake(&pair, c->random, c->randomState, publicKey, &step);
    if (rc != 0) {
        const char* format = step == RELAY_KEY_GROUP      ? "Error %d loading 22219 group"
                             : step == RELAY_KEY_GENERATE ? "Error %d generating public key"
                                                          : "Error %d writing public key";
        // `step` tells which stage failed, since the library's code alone would not. The pair is
        // freed here too, as relayKeyPairMake has initialised it before its first failure point.
        rendezvousLog(c->logCallback, format, rc);
        relayKeyPairFree(&pair);
        return;
    }
    uint8_t hello[RV_DATAGRAM_SIZE];
    rvBuildHello(hello, publicKey);
    in_addr locals[MAX_LOCAL_ADDRESSES];
    int localCount = localIpv4Addresses(locals);
    // Tries the local addresses in turn, as only some may reach the server, and ends at the first
    // acceptance.
    for (int i = 0; i < localCount && !c->stop && c->socket < 0; ++i) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in bindAddress{};
        bindAddress.sin_family = AF_INET;
        bindAddress.sin_addr = locals[i];
        // Restricting results to IPv4 matches the bound socket and the sockaddr_in length used by
        // sendDatagram.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* resolved = nullptr;
        // A failed bind skips the lookup, and a failed lookup leaves no list, so closing the
        // socket is the whole cleanup here.
        if (bind(s, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0 ||
            getaddrinfo(c->host, c->port, &hints, &resolved) != 0) {
            close(s);
            continue;
        }
        AnnounceResult result = ANNOUNCE_NEXT_RESOLVED;
        for (addrinfo* r = resolved; r && result == ANNOUNCE_NEXT_RESOLVED && !c->stop;
             r = r->ai_next) {
            sockaddr_storage server{};
            memcpy(&server, r->ai_addr, r->ai_addrlen);
            result = announceTo(c, s, &pair, hello, server);
        }
        freeaddrinfo(resolved);
        // An accepted socket passes to the client, which also ends the outer loop; otherwise it is
        // still ours to close.
        if (result == ANNOUNCE_ACCEPTED)
            c->socket = s;
        else
            close(s);
    }
    relayKeyPairFree(&pair);
    // A failed run may have keyed the cipher before it was turned down, so the key is wiped.
    if (c->socket < 0) rendezvousCipherFree(&c->ownCipher);
}

void takePeer(RendezvousClient* c, const sockaddr_storage& from, const uint8_t* d) {
    rvTakePeer(&c->exchange, from, d);
    c->localAddress = localAddressOf(c->socket);
}

// Takes the peer from its RV_PUNCH `d` and answers it at its source.
void answerPunch(RendezvousClient* c, const uint8_t* d, const sockaddr_storage& from) {
    RendezvousExchange& x = c->exchange;
    takePeer(c, from, d);
    x.stage = RV_STAGE_ANSWERED;
    uint8_t plain[RV_DATAGRAM_SIZE];
    rvBuildPunchReply(plain, c->announcementId, c->relayId, x.peerSerial, c->ownKey);
    queueDatagram(c, plain, from, x.peerKey, false);
}

// `d` has passed the exchange's filter: its source may send it now and its fields fit.
void handleDatagram(RendezvousClient* c, const uint8_t* d, const sockaddr_storage& from) {
    RendezvousExchange& x = c->exchange;
    uint8_t plain[RV_DATAGRAM_SIZE];
    switch (d[0]) {
    case RV_PEER_REQUEST: {
        rvRecordRequest(&x, d);
        // Moves on from idle alone, so a repeated request cannot pull an answered exchange back.
        if (x.stage == RV_STAGE_IDLE) x.stage = RV_STAGE_REQUESTED;
        char serial[RV_SERIAL_FIELD_SIZE];
        c->serverSerialCallback(serial, sizeof serial);
        rvBuildPunch(plain, c->announcementId, c->relayId, c->ownKey, serial);
        // Kept from the built datagram rather than from `serial`, so it is the field exactly as
        // sent, cut and zero-padded; the peer's reply echoes that field.
        memcpy(x.punchSerial, plain + RV_PUNCH_SERIAL_AT, RV_SERIAL_FIELD_SIZE);
        // Punches both endpoints named in the request, with the key that the request carries.
        for (size_t at : {RV_ENDPOINT2_AT, RV_ENDPOINT1_AT}) {
            sockaddr_storage to{};
            sockaddr_in endpoint = rvEndpoint(d, at);
            memcpy(&to, &endpoint, sizeof endpoint);
            queueDatagram(c, plain, to, d + RV_REQUEST_KEY_AT, false);
        }
        // The peer's punch can overtake the server's request. receiveThread keeps such a punch,
        // and it is answered here, once the request is known; an exchange already answered is left
        // alone.
        if (x.stage == RV_STAGE_REQUESTED) {
            const RvEarlyPunch* early = rvEarlyPunchFor(x, d, relayMonotonicMs());
            if (early) answerPunch(c, early->datagram, early->from);
        }
        return;
    }
    case RV_PUNCH:
        answerPunch(c, d, from);
        return;
    case RV_PUNCH_REPLY:
        // Our own reply or acknowledgement has already gone, so no acknowledgement is sent. With
        // mode 1 the role becomes RELAY_SERVER_MODE. Nothing new is queued, so the stop mark wakes
        // a sender waiting in listPop.
        if (c->punchSent) {
            x.stage = RV_STAGE_DONE;
            c->role = c->mode == 0 ? RELAY_CLIENT_MODE : RELAY_SERVER_MODE;
            c->punchDone = 1;
            listPushStop(c->sendQueue);
            return;
        }
        // In the requested stage no punch has named the peer yet, so it is taken from this reply;
        // after an answered punch it is already known.
        if (x.stage == RV_STAGE_REQUESTED) takePeer(c, from, d);
        x.stage = RV_STAGE_DONE;
        c->role = RELAY_SERVER_MODE;
        // Set before the acknowledgement is queued: once the sender has sent that and set
        // punchSent, its loop check sees both flags and it does not wait for another item.
        c->punchDone = 1;
        rvBuildPunchAck(plain, c->announcementId);
        queueDatagram(c, plain, from, x.peerKey, false);
        return;
    case RV_KEEPALIVE_ACK:
        // Keepalive acknowledgements alone refresh this time; punch traffic does not count as a
        // sign of life from the server.
        c->lastReceiveMs = relayMonotonicMs();
        return;
    case RV_PUNCH_ACK:
        x.stage = RV_STAGE_DONE;
        c->role = RELAY_CLIENT_MODE;
        c->punchDone = 1;
        // If punchSent is still 0, the sender has yet to set it and will then see punchDone by
        // itself. If it is set, the sender may already be waiting on the queue and needs waking.
        if (c->punchSent) listPushStop(c->sendQueue);
        return;
    default:
        return;
    }
}

void* receiveThread(void* argument) {
    auto* c = static_cast<RendezvousClient*>(argument);
    // A blocking read with the socket's receive timeout costs a flood one call per datagram,
    // where a wait and a read would cost two.
    const int ms = relayTiming.receiveTimeoutMs;
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    // Without the timeout a silent socket would block the read and the flags would go unseen, so
    // failing to set it gives up the announcement.
    if (setsockopt(c->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) c->lost = 1;
    while (!announcementOver(c)) {
        uint8_t cipher[RV_DATAGRAM_SIZE], plain[RV_DATAGRAM_SIZE];
        sockaddr_storage from{};
        ReadResult result = readDatagram(c->socket, cipher, &from, 0);
        if (result == READ_FAILED) c->lost = 1;
        // After a failed read this returns to the loop condition, which sees `lost` and ends the
        // thread.
        if (result != READ_DATAGRAM) continue;
        // Noise that its source rules out costs no deciphering.
        unsigned sources = rvSourcesOf(c->exchange, c->serverAddress, from);
        if (rvExpectedTypes(c->exchange.stage, sources) == 0) continue;
        rendezvousDecrypt(&c->ownCipher, cipher, plain);
        if (rvFitsExchange(c->exchange, sources, plain))
            handleDatagram(c, plain, from);
        else if (plain[0] == RV_PUNCH) // the clock only for the few that may be kept
            rvKeepEarlyPunch(&c->exchange, sources, from, plain, relayMonotonicMs());
    }
    return nullptr;
}

// Sole consumer of the queue. Server datagrams use the shared ownCipher; the peer cipher is local
// to this thread, so rekeying it needs no lock.
void* sendThread(void* argument) {
    auto* c = static_cast<RendezvousClient*>(argument);
    RendezvousCipher peerCipher; // the key of the last punch datagram sent
    rendezvousCipherInit(&peerCipher);
    while (!announcementOver(c)) {
        RendezvousSendItem* item = listPop(c->sendQueue);
        if (!item) break;
        // The two punches of one request carry the same key, so the second costs no key setup.
        if (!item->toServer) rendezvousCipherUse(&peerCipher, item->key);
        uint8_t cipher[RV_DATAGRAM_SIZE];
        rendezvousEncrypt(item->toServer ? &c->ownCipher : &peerCipher, item->datagram, cipher);
        if (sendDatagram(c->socket, cipher, item->destination)) {
            uint8_t type = item->datagram[0];
            // Set after a successful send, so a reply that failed to leave cannot complete a
            // punch.
            if (type == RV_PUNCH_REPLY || type == RV_PUNCH_ACK) c->punchSent = 1;
        } else if (item->toServer) {
            c->lost = 1;
        }
        free(item);
    }
    rendezvousCipherFree(&peerCipher);
    return nullptr;
}

bool keepaliveWaitOver(RendezvousClient* c) {
    return announcementOver(c);
}

void* keepaliveThread(void* argument) {
    auto* c = static_cast<RendezvousClient*>(argument);
    // With a napMs of 1000 and an interval of 6, a keepalive goes out every 12 s and the loss
    // limit is 18 s. If nothing is acknowledged, the check at 12 s still passes and the one at 24
    // s gives up.
    const int64_t lossMs = int64_t(3) * c->keepaliveInterval * relayTiming.napMs;
    while (!announcementOver(c)) {
        if (nap(c, 2 * c->keepaliveInterval, keepaliveWaitOver)) {
            uint8_t plain[RV_DATAGRAM_SIZE];
            rvBuildKeepalive(plain, c->announcementId);
            queueDatagram(c, plain, c->serverAddress, c->ownKey, true);
        }
        if (relayMonotonicMs() - c->lastReceiveMs >= lossMs) c->lost = 1;
    }
    return nullptr;
}

// The exchange has no lock, so this runs before the three threads start or after they are joined.
void clearPunchState(RendezvousClient* c) {
    c->lost = 0;
    c->punchSent = 0;
    c->punchDone = 0;
    c->role = 0;
    memset(&c->exchange, 0, sizeof c->exchange);
}

void serveAnnouncement(RendezvousClient* c) {
    clearPunchState(c);
    // Starts the loss count afresh; a time left from an earlier announcement could end this one at
    // once.
    c->lastReceiveMs = relayMonotonicMs();
    pthread_t sender, receiver, keepalive;
    // Each thread starts only if the one before it did. If one is missing, `lost` makes those
    // already running leave their loops.
    bool senderUp = pthread_create(&sender, nullptr, sendThread, c) == 0;
    bool receiverUp = senderUp && pthread_create(&receiver, nullptr, receiveThread, c) == 0;
    bool keepaliveUp = receiverUp && pthread_create(&keepalive, nullptr, keepaliveThread, c) == 0;
    if (!keepaliveUp) c->lost = 1;
    // The receiver and keepalive threads fill the queue, so they are joined before the stop mark
    // is pushed and the sender is joined.
    if (receiverUp) pthread_join(receiver, nullptr);
    if (keepaliveUp) pthread_join(keepalive, nullptr);
    listPushStop(c->sendQueue);
    if (senderUp) pthread_join(sender, nullptr);
    // Unsent items belong to this announcement's key and peer and must not leak into the next one.
    listClear(c->sendQueue, freeItem);

    if (c->punchSent && c->punchDone && !c->stop) {
        // The callback owns the socket from here and runs on the main thread, so the next
        // announcement waits until it returns. A client being stopped closes the socket instead.
        c->newPeerCallback(c->socket, &c->exchange.peerAddress, &c->localAddress,
                           c->exchange.peerRelayId, c->role, c->owner, &c->stop);
    } else {
        shutdown(c->socket, SHUT_RDWR);
        close(c->socket);
    }
    // The descriptor is now closed or the callback's; -1 also lets rendezvousAnnounce run again.
    c->socket = -1;
    clearPunchState(c);
    memset(c->ownKey, 0, RV_KEY_SIZE);
    rendezvousCipherFree(&c->ownCipher);
}

void* mainThread(void* argument) {
    auto* c = static_cast<RendezvousClient*>(argument);
    c->socket = -1;
    while (!c->stop) {
        rendezvousAnnounce(c);
        if (c->socket < 0) {
            // Waits 20 naps after a failed run, or less when stopping. An announcement that ended,
            // by contrast, is renewed at once.
            nap(c, 20, retryWaitOver);
            c->lost = 0;
            continue;
        }
        serveAnnouncement(c);
    }
    return nullptr;
}

} // namespace

// Monotonic time keeps deadlines and loss checks unaffected by changes to the wall clock. 3 s and
// 250000000 ns give 3250.
int64_t relayMonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads 16 bytes of `relayId` and 4 of `pin`. The value-initialisation clears the flags and leaves
// the random source, owner and new-peer callback null.
RendezvousClient* rendezvousClientCreate(const uint8_t* relayId, const uint8_t* pin,
                                         const char* host, const char* port) {
    auto* c = new RendezvousClient{};
    c->mode = 1;
    c->keepaliveInterval = 6;
    c->logCallback = relayLogInfo;
    c->serverSerialCallback = relayServerSerial;
    memcpy(c->relayId, relayId, 16);
    memcpy(c->pin, pin, 4);
    c->sendQueue = listCreate<RendezvousSendItem>();
    rendezvousCipherInit(&c->ownCipher);
    c->socket = -1;
    copyText(c->host, host);
    copyText(c->port, port);
    return c;
}

int rendezvousClientStart(RendezvousClient* c) {
    int rc = pthread_create(&c->mainThread, nullptr, mainThread, c);
    c->mainStarted = rc == 0;
    return rc;
}

// May block as long as a running name lookup or new-peer callback. The queue and cipher are
// released after the join because the main thread and its workers use them; the pointer is invalid
// afterwards.
void rendezvousClientStop(RendezvousClient* c) {
    c->stop = 1;
    listPushStop(c->sendQueue);
    if (c->mainStarted) pthread_join(c->mainThread, nullptr);
    listClear(c->sendQueue, freeItem);
    listDestroy(c->sendQueue);
    rendezvousCipherFree(&c->ownCipher);
    delete c;
}

// Longer text is cut to 1023 characters and stays terminated.
void rendezvousLog(void (*logCallback)(const char*), const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logCallback(text);
}

void relayLogInfo(const char* text) {
    // Passed as an argument, so a percent sign in the text is not read as a format.
    logInfo("%s", text);
}

void relayServerSerial(char* buffer, size_t size) {
    // The lock keeps the serial from changing during the copy, which runs on the receive thread.
    MutexLock lock(serverSerialMutex);
    copyText(buffer, size, serverSerial);
}
