#include "net_test_client.h"

#include "net/transport/connection.h"
#include "net/transport/tcp_connection.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A listener on a loopback port; `acceptOne` takes a client as the daemon accepts its clients.
struct LoopbackListener {
    int socket = -1, port = 0;
    LoopbackListener() {
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(socket, 1);
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { close(socket); }
    int acceptOne() { return accept4(socket, nullptr, nullptr, SOCK_CLOEXEC); }
};

} // namespace

// A writer that waits on a full send buffer is woken only once a good part of it has drained,
// so without a bound on what the socket holds unsent, writes to a peer that reads 128 KiB a
// second and says nothing ran into the send timeout.
TEST(TcpConnection, WritesToAPeerThatKeepsReadingSlowlyGoOn) {
    LoopbackListener listener;
    nettest::TestClient peer;
    ASSERT_TRUE(peer.connectTo(listener.port));
    int server = listener.acceptOne();
    ASSERT_GE(server, 0);
    Connection* connection = newTcpConnection(server, false);
    ASSERT_TRUE(setClientNoDelay(connection)); // as the listener sets every client up
    std::atomic<bool> done{false};
    std::atomic<int> timedOut{0};
    std::thread writer([&] {
        std::vector<uint8_t> block(60 << 10, 0x5a);
        while (!done) {
            // Until the end, only the send timeout cuts a blocking write short.
            ssize_t n = connection->write(connection, block.data(), block.size());
            if (n != ssize_t(block.size()) && !done) ++timedOut;
        }
    });
    std::vector<uint8_t> chunk(64 << 10);
    auto next = std::chrono::steady_clock::now();
    auto until = next + std::chrono::seconds(2 * CLIENT_SEND_TIMEOUT_SECONDS + 1);
    while (next < until) {
        recv(peer.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        next += std::chrono::milliseconds(500);
        std::this_thread::sleep_until(next);
    }
    done = true;
    connection->shutdown(connection);
    writer.join();
    EXPECT_EQ(timedOut, 0);
    discardConnection(connection);
}
