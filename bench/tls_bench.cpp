// Throughput of the framing send path through the real TLS connection against the plain TCP
// connection, both over loopback TCP in the same run, with 64 KiB random messages. The peer
// reads and counts the bytes (a TLS client of the same library decrypts them). Certificates
// are made with the openssl tool in a temporary directory when the program starts.
#include "core/startup_settings.h"
#include "net/transport/framing.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/reverse_service.h"
#include "net/transport/tcp_connection.h"
#include "net/transport/tls_connection.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <mbedtls/net_sockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The whole message with its header, so the payload is LENGTH - MESSAGE_HEADER_SIZE bytes.
constexpr size_t LENGTH = 65536;

std::string certificateDirectory;
// Set up once by makeCertificate and shared by the TLS sender and by Peer, which borrows its
// random generator; it has to outlive both.
NetworkService* tlsService = nullptr;

// Makes a self-signed elliptic-curve certificate, joins it with its key in server.pem, and starts
// the TLS service with that path in the settings. False means that a step failed and no benchmark
// can run.
bool makeCertificate() {
    char pattern[] = "/tmp/tls-bench-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    certificateDirectory = pattern;
    std::string d = certificateDirectory;
    std::string command = "cd " + d +
                          " && openssl req -x509 -newkey ec -pkeyopt "
                          "ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out cert.pem "
                          "-days 2 -subj /CN=bench >/dev/null 2>&1 && cat cert.pem key.pem > "
                          "server.pem";
    if (system(command.c_str()) != 0) return false;
    startupSettings.sslCert = d + "/server.pem";
    tlsService = newTcpSslReverseService();
    int32_t port = 0;
    return tlsService->init(tlsService, &port);
}

// A connected loopback TCP pair: {server end, client end}.
std::pair<int, int> loopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // Completes through the listen backlog, before accept is called on the same thread.
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {server, client};
}

// The reading peer: a plain socket, or a TLS client on it.
struct Peer {
    int fd;
    bool tls;
    // These three are initialised only when tls is set, so they may be touched only then. The ssl
    // context keeps pointers to config and net, so a Peer must not be copied or moved after
    // construction.
    mbedtls_net_context net;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;

    Peer(int socket, bool useTls) : fd(socket), tls(useTls) {
        if (!tls) return;
        mbedtls_net_init(&net);
        net.fd = socket;
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
        // Offers one suite only, which fits the elliptic-curve certificate. The list ends with 0
        // and is static because the library keeps the pointer instead of copying the list.
        static const int suites[] = {
            mbedtls_ssl_get_ciphersuite_id("TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"), 0};
        mbedtls_ssl_conf_ciphersuites(&config, suites);
        // The cast relies on the NetworkService being the start of a TcpSslReverseService.
        auto* material = &reinterpret_cast<TcpSslReverseService*>(tlsService)->material;
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &material->ctrDrbg);
        mbedtls_ssl_setup(&ssl, &config);
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    }
    ~Peer() {
        if (tls) {
            // The context goes before the configuration it points to.
            mbedtls_ssl_free(&ssl);
            mbedtls_ssl_config_free(&config);
        }
        close(fd);
    }
    bool handshake() {
        int rc;
        // The two WANT codes only mean that the call must be repeated; 0 means the handshake is
        // complete.
        while ((rc = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
               rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        }
        return rc == 0;
    }
    // Gives the number of plain bytes in both cases, so received is comparable between TCP and
    // TLS. Zero or a negative value means the end of the stream or an error, and the reader thread
    // stops on either.
    ssize_t read(uint8_t* buffer, size_t length) {
        if (!tls) return recv(fd, buffer, length, 0);
        int rc;
        while ((rc = mbedtls_ssl_read(&ssl, buffer, length)) == MBEDTLS_ERR_SSL_WANT_READ) {
        }
        return rc;
    }
};

// Lets sendMessage write through a Connection, which it gets back as its untyped context.
ssize_t writeConnection(void* context, const void* data, size_t length) {
    auto* connection = static_cast<Connection*>(context);
    return connection->write(connection, data, length);
}

void throughput(benchmark::State& state, bool tls) {
    auto [serverFd, clientFd] = loopbackPair();
    Connection* sender =
        tls ? newTcpSslConnection(tlsService,
                                  &reinterpret_cast<TcpSslReverseService*>(tlsService)->material,
                                  serverFd, true)
            : newTcpConnection(serverFd, true);
    sender->setNoDelay(sender);
    Peer peer(clientFd, tls);
    if (tls) {
        bool peerReady = false;
        // Each side of a handshake waits for messages of the other, so the client needs its own
        // thread. peerReady is read only after the join, when that thread can no longer write it.
        std::thread client([&] { peerReady = peer.handshake(); });
        int ready = sender->handshake(sender);
        client.join();
        if (!ready || !peerReady) {
            state.SkipWithError("handshake failed");
            discardConnection(sender);
            return;
        }
    }

    uint8_t* message = newMessage(MSG_BULK_TRANSFER_REPLY, uint32_t(LENGTH - MESSAGE_HEADER_SIZE));
    // A fixed seed, so that each run sends the same payload.
    std::mt19937 generator(1);
    for (size_t i = 0; i < LENGTH - MESSAGE_HEADER_SIZE; ++i)
        messagePayload(message)[i] = uint8_t(generator());
    // What the reader counts for each message: the frame header as well as the message.
    const int64_t frameLength = int64_t(FRAME_HEADER_SIZE + LENGTH);

    std::atomic<int64_t> received{0};
    // The number of iterations is not known until the benchmark loop ends, so the reader starts
    // with a target it cannot reach.
    std::atomic<int64_t> finalTarget{INT64_MAX};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 20);
        while (received.load() < finalTarget.load()) {
            ssize_t n = peer.read(buffer.data(), buffer.size());
            if (n <= 0) break;
            received.fetch_add(n);
        }
    });
    TransmitBuffer transmit;
    for (auto _ : state)
        sendMessage(message, &transmit, 384, writeConnection, sender, nullptr);
    // After 1000 iterations this is 1000 * frameLength. Waiting until it has all arrived happens
    // outside the timed loop.
    int64_t target = int64_t(state.iterations()) * frameLength;
    while (received.load() < target)
        std::this_thread::yield();
    // The reader may already be blocked in a read and looks at the target only between reads. The
    // new target is stored before the message goes out; otherwise the reader could take that
    // message, still see the old target and block for good.
    finalTarget = target + frameLength; // one more message wakes the reader for the last time
    sendMessage(message, &transmit, 384, writeConnection, sender, nullptr);
    reader.join();

    // Counts messages without their frame headers.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(LENGTH));
    freeTransmitBuffer(&transmit);
    freeMessage(message);
    // Comes after the join, when nothing is sent or read any more; the Peer closes its own socket
    // when the function returns.
    discardConnection(sender);
}

void tcpLoopback(benchmark::State& state) {
    throughput(state, false);
}

void tlsLoopback(benchmark::State& state) {
    throughput(state, true);
}

// Part of the work is on the reader thread and the sender may sit blocked, so the rate is taken
// from wall time and not from this thread's processor time.
BENCHMARK(tcpLoopback)->UseRealTime();
BENCHMARK(tlsLoopback)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Has to come first, because the TLS benchmark uses the service that this starts.
    if (!makeCertificate()) {
        fprintf(stderr, "could not make the bench certificate (is openssl installed?)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only after the benchmarks are done, since their connections use the service's material.
    tlsService->onDestroy(tlsService, 0);
    free(tlsService);
    std::string cleanup = "rm -rf " + certificateDirectory;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
