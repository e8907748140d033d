// Throughput of 64 KiB messages through the relay connection (the real RelayPeerLink and its
// plain Connection, ENet over loopback UDP in a private network namespace) against the plain
// TCP connection over loopback, in the same run. Prints MB/s for both and their ratio.
#include "net/transport/tcp_connection.h"
#include "relay/relay_connection.h"
#include "relay/relay_peer_link.h"
#include "relay/relay_timing.h"
#include "relay/rendezvous_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <enet/enet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 65544 bytes; the rates below count the header too.
constexpr size_t MESSAGE = 65536 + 8; // a frame: header and a 64 KiB message
constexpr int COUNT = 3000;
constexpr int IN_FLIGHT = 16; // messages the writer may be ahead of the reader

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Binds to a port the kernel picks and reports it, so that each side can be told the other's
// address before traffic starts.
int udpSocket(sockaddr_in* address) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    *address = a;
    return s;
}

double relayRate(const std::vector<uint8_t>& payload) {
    sockaddr_in daemonAddress, peerAddress;
    int daemonSocket = udpSocket(&daemonAddress);
    int peerSocket = udpSocket(&peerAddress);
    std::atomic<int> received{0};
    std::atomic<bool> done{false};

    // The peer: its own host on its socket, connecting to the daemon's Client Mode link.
    std::thread peer([&] {
        // The host is created, serviced and destroyed on this one thread, since ENet does not lock
        // a host against use from several threads.
        ENetHost* host = relayHostOnSocket(peerSocket);
        // ENet wants the address in network byte order but the port in host order, so only the
        // port is converted.
        ENetAddress to{daemonAddress.sin_addr.s_addr, ntohs(daemonAddress.sin_port)};
        enet_host_connect(host, &to, 1, 0);
        while (!done) {
            ENetEvent event;
            // Waits at most 5 ms, so that the thread soon notices done. Other events, such as the
            // connect, need no handling here.
            if (enet_host_service(host, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                if (event.packet->dataLength == MESSAGE) ++received;
                // A received packet belongs to the receiver, which has to free it.
                enet_packet_destroy(event.packet);
            }
        }
        enet_host_destroy(host);
    });

    sockaddr_storage peerStorage{}, localStorage{};
    memcpy(&peerStorage, &peerAddress, sizeof peerAddress);
    memcpy(&localStorage, &daemonAddress, sizeof daemonAddress);
    const uint8_t peerId[16] = {};
    RelayPeerLink* link = relayPeerLinkCreate(daemonSocket, &peerStorage, &localStorage, peerId,
                                              RELAY_CLIENT_MODE, nullptr);
    if (!relayPeerConnect(link)) {
        fprintf(stderr, "relay link: %s\n", link->message);
        // Exits instead of returning, because the peer thread is still running and destroying a
        // joinable thread would end the program anyway.
        exit(1);
    }
    Connection* connection = newRelayConnection(link, nullptr);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < COUNT; ++i) {
        // Message 16 waits until the first one has arrived. This keeps at most 16 messages, about
        // 1 MB, between writer and reader, so that the rate shows delivery and not how fast a
        // queue fills.
        while (i - received.load() >= IN_FLIGHT)
            std::this_thread::yield();
        if (connection->write(connection, payload.data(), MESSAGE) != ssize_t(MESSAGE)) {
            fprintf(stderr, "relay write failed\n");
            exit(1);
        }
    }
    // The clock stops only when the last message has arrived.
    while (received.load() < COUNT)
        std::this_thread::yield();
    // 3000 messages are 196632000 bytes; in 2 seconds that is 98.3 MB/s.
    double rate = double(MESSAGE) * COUNT / seconds(std::chrono::steady_clock::now() - start);
    // Has to be set before the join, since the peer loop ends on nothing else.
    done = true;
    peer.join();
    discardConnection(connection);
    return rate;
}

double tcpRate(const std::vector<uint8_t>& payload) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    listen(listener, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int served = accept(listener, nullptr, nullptr);
    close(listener);
    std::thread reader([&] {
        std::vector<uint8_t> buffer(MESSAGE);
        for (int i = 0; i < COUNT; ++i)
            if (recv(client, buffer.data(), MESSAGE, MSG_WAITALL) != ssize_t(MESSAGE)) exit(1);
    });
    // Takes the accepted end, while the reader thread drains the client end; without that thread
    // the writes would block once the socket buffers were full.
    Connection* connection = newTcpConnection(served, false);
    connection->setNoDelay(connection);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < COUNT; ++i) {
        size_t done = 0;
        while (done < MESSAGE) {
            // Unlike the relay write above, this one may take only part of the message, so the
            // rest is offered again.
            ssize_t n = connection->write(connection, payload.data() + done, MESSAGE - done);
            if (n <= 0) exit(1);
            done += size_t(n);
        }
    }
    // The reader returns after COUNT whole messages, so this time also runs until the last byte is
    // delivered, as in relayRate.
    reader.join();
    double rate = double(MESSAGE) * COUNT / seconds(std::chrono::steady_clock::now() - start);
    discardConnection(connection);
    close(client);
    return rate;
}

} // namespace

int main() {
    // A new network namespace starts with its loopback interface down. This has to come before any
    // socket or thread is made: sockets stay in the namespace they were created in, and threads
    // started later inherit the new one, as does the shell that runs ip.
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
        fprintf(stderr, "needs root: a private network namespace\n");
        return 1;
    }
    std::vector<uint8_t> payload(MESSAGE);
    uint32_t seed = 1;
    for (auto& b : payload) {
        // A fixed seed gives the same mixed bytes in each run, and both connections send the same
        // payload. The first step gives 1103527590, whose bits 16 to 23 make the first byte 198.
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    double relay = relayRate(payload);
    double tcp = tcpRate(payload);
    printf("64 KiB messages: relay %.1f MB/s, TCP %.1f MB/s, ratio %.3f\n", relay / 1e6, tcp / 1e6,
           relay / tcp);
    return 0;
}
