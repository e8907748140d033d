#include "captured_log.h"
#include "connection_lines.h"
#include "net_test_client.h"

#include "core/byte_order.h"
#include "core/client_id_map.h"
#include "core/config_store.h"
#include "core/connection_id.h"
#include "core/left_out_lines_writer.h"
#include "core/log.h"
#include "core/server_serial.h"
#include "net/requests/handler_table.h"
#include "net/requests/request_wiring.h"
#include "net/transport/client_list.h"
#include "net/transport/client_threads.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/net_settings.h"
#include "net/transport/network_service.h"
#include "net/transport/tcp_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <thread>

using namespace nettest;

namespace {

constexpr double WAIT = 60; // generous: the machine may be loaded

// A listener on a system-chosen port with the handler table, the client list and the
// ClientIdMap set up the way start-up does, torn down the way shutdown does.
class ClientThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        setProperty("TCPPort", "0");
        setProperty("PingInterval", "60");
        netSettings = NetSettings{};
        // The test clients send nothing unasked, and on a loaded machine a test outlasts the
        // default idle timeout; the tests of that timeout set their own.
        netSettings.pingTimeout = int(WAIT) * 10;
        fillHandlerTable();
    }
    void start() {
        ASSERT_TRUE(startLeftOutLinesWriter());
        createClientIdMap();
        createClientList();
        installRequestWiring();
        createServiceList();
        createServices();
        ASSERT_TRUE(initServices(&port));
        ASSERT_TRUE(startServices());
    }
    void TearDown() override {
        if (!clientList) return;
        removeAllClients("server shutdown");
        stopServices();
        removeRequestWiring();
        destroyClientList();
        destroyServices();
        destroyClientIdMap();
        stopLeftOutLinesWriter();
        for (const char* key :
             {"PingInterval", "ServerName", "Hostname", "ClientIdMap", "onClientConnect",
              "onClientDisconnect", "Skylatch", "SkylatchId", "SkylatchPin", "DisableSkylatch"})
            removeProperty(key);
    }

    // Waits until the log holds a line matching `pattern`; returns its first group.
    std::string waitForLine(const std::string& pattern, double seconds = WAIT) {
        std::regex line(pattern);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(seconds));
        while (std::chrono::steady_clock::now() < until) {
            std::smatch match;
            std::string text = log.text();
            if (std::regex_search(text, match, line)) {
                // Passing through the log's mutex orders the thread that wrote the line
                // before whatever the test does next (the fixture's log reads take no lock).
                logDebug("matched");
                return match.size() > 1 ? match[1].str() : std::string();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no line matching " << pattern << " in\n" << log.text();
        return "";
    }

    // Connects and returns the connection id the server gave the client.
    uint16_t connect(TestClient& client) {
        size_t before = connectionLines(log);
        EXPECT_TRUE(client.connectTo(port));
        return waitForConnectionLine(log, before, WAIT);
    }

    size_t countOf(const std::string& needle) {
        std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    bool listed(uint16_t id) {
        MutexLock lock(clientList->mutex);
        return findClientLocked(id) != nullptr;
    }

    // The client that took nothing is given up by whichever bound trips first (no progress for
    // the send timeout, or the message as a whole), then removed by the keepalive timeout; the
    // server still serves others.
    void expectGivenUpAndRemoved(uint16_t id) {
        std::string ids = std::to_string(id);
        waitForLine("Warning, connection " + ids +
                    " (took nothing for 5 seconds|took more than 5 seconds to receive one "
                    "message); closing it");
        waitForLine("Connection " + ids + " successfully removed \\(reason:timeout\\)");
        TestClient other;
        connect(other);
        ASSERT_TRUE(other.sendMessage(message(MSG_ECHO)));
        EXPECT_TRUE(other.next(WAIT)) << "the server still serves others";
    }

    CapturedLog log;
    int32_t port = 0;
};

const Tags TAGS{1, 2, 3, 4, 5};

TEST_F(ClientThreads, SmallRequestsAreAnswered) {
    start();
    TestClient client;
    connect(client);
    struct Case {
        uint8_t request;
        uint8_t reply;
        Tags tags;
        uint32_t address;
        Bytes payload;
    } cases[] = {
        {MSG_ECHO, MSG_ECHO_REPLY, TAGS, 114, {}},
        {MSG_NULL_REQUEST, MSG_NULL_REPLY, {}, 0, {}},
        {MSG_STUB_QUERY, MSG_STUB_QUERY_REPLY, TAGS, 114, Bytes(12, 0)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client.sendMessage(message(c.request, Bytes(20, 0xee), TAGS, 114)));
        auto r = client.next(WAIT);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, c.reply);
        EXPECT_EQ(r->tags, c.tags);
        EXPECT_EQ(r->address, c.address);
        EXPECT_EQ(r->reserved, 0u);
        EXPECT_EQ(r->payload, c.payload);
    }
}

TEST_F(ClientThreads, NoopAndUnknownTypesGetNoReply) {
    start();
    TestClient client;
    connect(client);
    for (uint8_t type : {uint8_t(MSG_NOOP), uint8_t(255), uint8_t(3), uint8_t(83), uint8_t(8)})
        ASSERT_TRUE(client.sendMessage(message(type)));
    ASSERT_TRUE(client.sendMessage(message(MSG_ECHO, {}, TAGS)));
    auto r = client.next(WAIT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MSG_ECHO_REPLY) << "nothing came before the echo reply";
    for (int type : {255, 3, 83})
        EXPECT_TRUE(log.hasLine("LOG_WARNING",
                                "Warning, this server has received an unknown message of type " +
                                    std::to_string(type)));
    // A fourth line of the kind within the second is counted, and the count, which carries it,
    // is written a second on.
    waitForLine("an unknown message of type 8\n");
    EXPECT_FALSE(log.hasLine("LOG_WARNING",
                             "Warning, this server has received an unknown message of type 68"));
}

TEST_F(ClientThreads, RepliesGoOutCompressedAboveTheLimit) {
    setProperty("ServerName", "Bench");
    start();
    TestClient client;
    connect(client);
    ASSERT_TRUE(client.send(lz4Frame(message(MSG_HELLO, Bytes(128, 0), TAGS, 114))));
    auto r = client.next(WAIT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MSG_HELLO_REPLY);
    EXPECT_TRUE(r->compressed) << "757 bytes is above 384";
    EXPECT_EQ(r->size, 724u);
}

Bytes helloPayload(const std::string& id, const std::string& second, size_t size = 128) {
    Bytes payload(size, 0);
    memcpy(payload.data(), id.data(), std::min(id.size(), size_t(64)));
    if (size >= 128)
        memcpy(payload.data() + 64, second.data(), std::min(second.size(), size_t(64)));
    return payload;
}

std::string textAt(const Bytes& payload, size_t offset, size_t size) {
    return std::string(reinterpret_cast<const char*>(&payload[offset]),
                       strnlen(reinterpret_cast<const char*>(&payload[offset]), size));
}

TEST_F(ClientThreads, HelloReplyFieldByField) {
    setProperty("ServerName", "Lab-$HOSTNAME$");
    setProperty("Hostname", "lab");
    setProperty("SkylatchId", "");
    setProperty("SkylatchPin", "1112");
    setProperty("Skylatch", "1 ");
    strcpy(serverSerial, "0123456789ab");
    netSettings.remoteAdmin = true;
    start();
    TestClient client;
    uint16_t id = connect(client);
    ASSERT_TRUE(client.sendMessage(message(MSG_HELLO, helloPayload("alice", "two"), TAGS, 114)));
    auto r = client.next(WAIT);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, MSG_HELLO_REPLY);
    EXPECT_EQ(r->tags, TAGS);
    EXPECT_EQ(r->address, 114u);
    ASSERT_EQ(r->payload.size(), 724u);
    const Bytes& p = r->payload;
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(textAt(p, 1, 128), "Lab-lab");
    EXPECT_EQ(Bytes(&p[8], &p[129]), Bytes(121, 0)) << "NUL-padded";
    EXPECT_EQ(textAt(p, 129, 37), "0123456789ab");
    EXPECT_EQ(p[166] | p[167], 0);
    {
        MutexLock lock(clientList->mutex);
        Client* c = findClientLocked(id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(memcmp(&p[168], c->connectionUuid, 16), 0);
        EXPECT_STREQ(c->clientIdText, "alice");
        EXPECT_STREQ(c->clientText2, "two");
        EXPECT_STREQ(c->interfaceName, "lo");
    }
    EXPECT_EQ(p[184], 4);
    EXPECT_EQ(p[185] | p[186] << 8, 5);
    EXPECT_EQ(p[187], 1) << "RemoteAdmin";
    EXPECT_EQ(textAt(p, 188, 256), "lab");
    EXPECT_EQ(textAt(p, 444, 256), "lo");
    EXPECT_EQ(p[700], 1);
    EXPECT_EQ(p[701], 0) << "\"1 \" is not \"1\"";
    EXPECT_EQ(Bytes(&p[702], &p[718]), Bytes(16, 0));
    EXPECT_EQ(Bytes(&p[718], &p[722]), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(p[722], 0);
}

TEST_F(ClientThreads, HelloNamesAndTheClientIdMap) {
    setProperty("ClientIdMap", "alice,Alice Room,,bob,Bob's;$(x)");
    setProperty("DisableSkylatch", "1");
    setProperty("Skylatch", "1");
    setProperty("SkylatchPin", "2");
    setProperty("ServerName", std::string(140, 'n') + "$SERIAL$");
    strcpy(serverSerial, "abcdef");
    start();
    struct Case {
        Bytes payload;
        const char* idText;
        const char* text2;
    } cases[] = {
        {helloPayload("ALICE", "x"), "Alice Room", "x"},
        {helloPayload("bob", "", 64), "Bob's;$(x)", ""},
        {helloPayload(std::string(70, 'z'), std::string(70, 'y')), nullptr, nullptr},
        {Bytes(10, 'q'), "", ""},
    };
    for (const Case& c : cases) {
        TestClient client;
        uint16_t id = connect(client);
        ASSERT_TRUE(client.sendMessage(message(MSG_HELLO, c.payload)));
        auto r = client.next(WAIT);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->payload.size(), 724u);
        EXPECT_EQ(textAt(r->payload, 1, 128), std::string(127, 'n'));
        EXPECT_EQ(Bytes(&r->payload[700], &r->payload[723]), Bytes(23, 0)) << "DisableSkylatch";
        MutexLock lock(clientList->mutex);
        Client* client2 = findClientLocked(id);
        ASSERT_NE(client2, nullptr);
        EXPECT_STREQ(client2->clientIdText, c.idText ? c.idText : std::string(63, 'z').c_str());
        EXPECT_STREQ(client2->clientText2, c.text2 ? c.text2 : std::string(63, 'y').c_str());
    }
}

TEST_F(ClientThreads, PingsComeEveryInterval) {
    setProperty("PingInterval", "1");
    start();
    TestClient client;
    connect(client);
    auto r = client.nextAny(WAIT);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MSG_PING);
    ASSERT_EQ(r->payload.size(), 4u);
    uint32_t when = get32(r->payload.data());
    EXPECT_LE(std::abs(int64_t(when) - int64_t(uint32_t(time(nullptr)))), 60);
    EXPECT_EQ(r->tags, Tags{});
}

TEST_F(ClientThreads, SilentClientIsRemovedAfterTheTimeout) {
    setProperty("PingInterval", "1");
    netSettings.pingTimeout = 2;
    start();
    TestClient silent;
    uint16_t id = connect(silent);
    waitForLine("Connection " + std::to_string(id) + " successfully removed \\(reason:timeout\\)");
    EXPECT_FALSE(listed(id));
    EXPECT_TRUE(silent.closedByServer(WAIT));
}

TEST_F(ClientThreads, KeepaliveKeepsAClientListed) {
    setProperty("PingInterval", "1");
    // Far above the talker's pace: the talker is not taken for silent when it runs late.
    netSettings.pingTimeout = 5;
    start();
    TestClient talker, silent;
    uint16_t talkerId = connect(talker);
    uint16_t silentId = connect(silent);
    // Keepalives and other messages while stale keep the talker alive well past the
    // timeout that removes the silent one.
    for (int i = 0; listed(silentId) && i < int(WAIT * 4); ++i) {
        ASSERT_TRUE(talker.sendMessage(message(i % 2 ? MSG_KEEPALIVE : MSG_NOOP)));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_FALSE(listed(silentId));
    EXPECT_TRUE(listed(talkerId));
    ASSERT_TRUE(talker.sendMessage(message(MSG_ECHO)));
    EXPECT_TRUE(talker.next(WAIT));
}

TEST_F(ClientThreads, ClosedStreamIsLoggedAndRemovedByTheTimeout) {
    setProperty("PingInterval", "1");
    netSettings.pingTimeout = 2;
    start();
    TestClient client;
    uint16_t id = connect(client);
    client.close();
    std::string ids = std::to_string(id);
    waitForLine("Connection " + ids + " remotely disconnected gracefully \\(rx msg size\\)");
    waitForLine("Connection " + ids + " successfully removed \\(reason:timeout\\)");
}

TEST_F(ClientThreads, ResetStreamIsLoggedAsAbrupt) {
    start();
    TestClient client;
    uint16_t id = connect(client);
    linger abort{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    client.close();
    waitForLine("Connection " + std::to_string(id) +
                " remotely disconnected abruptly \\(rx msg size\\)");
}

TEST_F(ClientThreads, ShutdownRemovesEveryClientAndRefusesNewOnes) {
    start();
    TestClient a, b;
    uint16_t ida = connect(a), idb = connect(b);
    ASSERT_NE(ida, idb);
    removeAllClients("server shutdown");
    for (uint16_t id : {ida, idb})
        EXPECT_TRUE(
            log.hasLine("LOG_INFO   ", "Connection " + std::to_string(id) +
                                           " successfully removed (reason:server shutdown)"));
    EXPECT_TRUE(a.closedByServer(WAIT));
    EXPECT_TRUE(b.closedByServer(WAIT));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Connection* late = newTcpConnection(fds[0], false);
    sockaddr_storage peer{};
    EXPECT_EQ(addConnection(late, &peer), 0);
    discardConnection(late);
    close(fds[1]);
}

TEST_F(ClientThreads, BroadcastReachesEveryClient) {
    start();
    broadcastMessage(makeTextNotice("nobody hears this")); // no clients: only freed
    TestClient a, b;
    connect(a);
    connect(b);
    broadcastMessage(makeTextNotice("to all"));
    for (TestClient* c : {&a, &b}) {
        auto r = c->next(WAIT);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, MSG_TEXT_NOTICE);
        EXPECT_EQ(r->payload, (Bytes{'t', 'o', ' ', 'a', 'l', 'l', 0}));
    }
    queueMessage(60000, makeTextNotice("no such client")); // freed
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string waitForFile(const std::string& path) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    while (std::chrono::steady_clock::now() < until) {
        std::string text = readFile(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return readFile(path);
}

TEST_F(ClientThreads, ConnectAndDisconnectCommandsGetLiteralValues) {
    std::string dir = ::testing::TempDir() + "client_events_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string connected = dir + "/connected", disconnected = dir + "/disconnected";
    setProperty("onClientConnect",
                "printf '%s|%s|%s|%s\\n' $ADDRESS$ $CLIENT_IP$ $ID$ $CONNECTION_ID$ > " +
                    connected);
    setProperty("onClientDisconnect", "printf '%s|%s|%s|%s\\n' \"$REASON$\" $CLIENT_IP$ "
                                      "$CLIENT_ID$ $CONNECTION_ID$ > " +
                                          disconnected);
    start();
    TestClient client;
    uint16_t id = connect(client);
    std::string ids = std::to_string(id);
    EXPECT_EQ(waitForFile(connected), "127.0.0.1|127.0.0.1|" + ids + "|" + ids + "\n");
    ASSERT_TRUE(client.sendMessage(message(MSG_HELLO, helloPayload("a'b;$(touch x) \"c", ""))));
    ASSERT_TRUE(client.next(WAIT));
    removeConnection(id, "kicked out");
    EXPECT_EQ(waitForFile(disconnected), "kicked out|127.0.0.1|a'b;$(touch x) \"c|" + ids + "\n");
    waitForLine("onClientDisconnect '");
    EXPECT_TRUE(log.text().find("LOG_INFO    onClientConnect 'printf ") != std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST_F(ClientThreads, DisconnectCommandOfAClientThatNeverSaidHello) {
    std::string path = ::testing::TempDir() + "never_hello_" + std::to_string(getpid());
    setProperty("onClientDisconnect", "echo \"[$CLIENT_ID$]\" > " + path);
    start();
    TestClient client;
    uint16_t id = connect(client);
    removeConnection(id, "gone");
    EXPECT_EQ(waitForFile(path), "[]\n");
    waitForLine("onClientDisconnect '");
    remove(path.c_str());
}

TEST_F(ClientThreads, SkylatchSwitchIsDroppedWithoutRemoteAdmin) {
    start();
    TestClient client;
    uint16_t id = connect(client);
    ASSERT_TRUE(client.sendMessage(message(MSG_SKYLATCH_SWITCH, {1})));
    waitForLine("Warning, connection " + std::to_string(id) +
                " sent a message of type 75, which needs RemoteAdmin; dropped");
    EXPECT_EQ(getProperty("Skylatch", "0").value_or(""), "0");
}

TEST_F(ClientThreads, SkylatchSwitchOnIsStoredWithoutARelayService) {
    netSettings.remoteAdmin = true;
    start();
    TestClient client;
    uint16_t id = connect(client);
    ASSERT_TRUE(client.sendMessage(message(MSG_SKYLATCH_SWITCH, {})));
    waitForLine("Warning, connection " + std::to_string(id) +
                " sent a message of type 75 with 0 payload bytes where 1 are needed; dropped");
    ASSERT_TRUE(client.sendMessage(message(MSG_SKYLATCH_SWITCH, {0})));
    ASSERT_TRUE(client.sendMessage(message(MSG_SKYLATCH_SWITCH, {1})));
    ASSERT_TRUE(client.sendMessage(message(MSG_ECHO)));
    ASSERT_TRUE(client.next(WAIT)); // the switches were handled before the echo
    EXPECT_EQ(getProperty("Skylatch", "0").value_or(""), "1");
}

// Queues `count` bulk replies of `size` random bytes (they do not compress) for the client.
Bytes makeNoise(size_t size, uint32_t seed) {
    Bytes noise(size);
    std::mt19937 generator(seed);
    for (uint8_t& b : noise)
        b = uint8_t(generator());
    return noise;
}

void queueNoise(uint16_t id, int count, const Bytes& noise) {
    for (int i = 0; i < count; ++i) {
        uint8_t* m = newMessage(MSG_BULK_TRANSFER_REPLY, uint32_t(noise.size()));
        memcpy(messagePayload(m), noise.data(), noise.size());
        queueMessage(id, m);
    }
}

void queueNoise(uint16_t id, int count, size_t size, uint32_t seed) {
    queueNoise(id, count, makeNoise(size, seed));
}

TEST_F(ClientThreads, StuckReaderIsGivenUpAfterTheSendTimeout) {
    setProperty("PingInterval", "1");
    netSettings.pingTimeout = 3;
    start();
    TestClient stuck;
    uint16_t id = connect(stuck);
    stuck.shrinkReceiveBuffer(4096);
    // The client keeps sending keepalives but never reads, while far more is queued for it
    // than the socket buffers hold.
    std::atomic<bool> done{false};
    std::thread talker([&] {
        while (!done && stuck.sendMessage(message(MSG_KEEPALIVE)))
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    queueNoise(id, 64, 1 << 20, 7);
    expectGivenUpAndRemoved(id);
    done = true;
    talker.join();
}

// A reader that keeps taking a little never trips the socket's own timeout, but a message may
// take the send timeout in all; other clients are served meanwhile.
TEST_F(ClientThreads, TricklingReaderIsGivenUpAfterTheWholeMessageDeadline) {
    setProperty("PingInterval", "1");
    netSettings.pingTimeout = 3; // removes the given-up client
    // Made before the bystander connects: the idle timeout runs from there to its echo.
    Bytes noise = makeNoise(4 << 20, 11);
    start();
    TestClient trickle, other;
    uint16_t id = connect(trickle);
    connect(other);
    trickle.shrinkReceiveBuffer(4096);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t scratch[2048];
        while (!done) {
            if (recv(trickle.fd, scratch, sizeof scratch, MSG_DONTWAIT) == 0) break;
            trickle.sendMessage(message(MSG_KEEPALIVE));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    queueNoise(id, 1, noise);
    // While the trickling client's message is being written, the other client is served.
    ASSERT_TRUE(other.sendMessage(message(MSG_ECHO, {}, TAGS)));
    auto echo = other.next(WAIT);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->type, MSG_ECHO_REPLY);
    EXPECT_EQ(countOf("closing it"), 0u) << "the echo waited for the slow client";
    std::string ids = std::to_string(id);
    waitForLine("Warning, connection " + ids +
                " took more than 5 seconds to receive one message; closing it");
    waitForLine("Connection " + ids + " successfully removed \\(reason:timeout\\)");
    done = true;
    reader.join();
}

// A client whose writes are stuck must not hold up the replies, pings and keepalives of others.
TEST_F(ClientThreads, StuckWriteHoldsUpNobodyElse) {
    start();
    TestClient stuck, other;
    uint16_t id = connect(stuck);
    connect(other);
    stuck.shrinkReceiveBuffer(4096);
    queueNoise(id, 8, 1 << 20, 3);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(other.sendMessage(message(MSG_ECHO, {}, TAGS)));
        auto echo = other.next(WAIT);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->type, MSG_ECHO_REPLY);
    }
    EXPECT_EQ(countOf("closing it"), 0u) << "the echoes waited for the stuck client";
}

// A reply of producer `producer`, number `sequence`: bytes of its own, compressible or not.
uint8_t* numberedReply(uint32_t producer, uint32_t sequence) {
    static const uint32_t sizes[] = {60, 3000, 70000, 700};
    uint32_t size = sizes[sequence % 4];
    uint8_t* m = newMessage(MSG_BULK_TRANSFER_REPLY, size);
    uint8_t* tags = m + 5;
    putU32(tags, producer);
    putU32(tags + 4, sequence);
    std::mt19937 generator(producer * 100000 + sequence);
    for (uint32_t i = 0; i < size; ++i)
        messagePayload(m)[i] = sequence % 3 ? uint8_t(generator()) : uint8_t(i / 64);
    return m;
}

// The reply numberedReply made, as it came in.
void expectNumberedReply(const Received& r, uint32_t producer, uint32_t sequence) {
    uint8_t* expected = numberedReply(producer, sequence);
    EXPECT_EQ(r.payload,
              Bytes(messagePayload(expected), messagePayload(expected) + messageSize(expected)))
        << "producer " << producer << " reply " << sequence;
    freeMessage(expected);
}

// Reads `count` replies per producer and checks that each producer's come in its order, whole.
void expectNumberedReplies(TestClient& client, uint32_t producers, uint32_t count) {
    std::vector<uint32_t> next(producers, 0);
    for (uint32_t n = 0; n < producers * count; ++n) {
        auto r = client.next(WAIT);
        ASSERT_TRUE(r) << "reply " << n;
        uint32_t producer = r->tags[0];
        ASSERT_LT(producer, producers);
        ASSERT_EQ(r->tags[1], next[producer]) << "producer " << producer;
        expectNumberedReply(*r, producer, next[producer]++);
    }
}

std::atomic<unsigned> trickleCalls{0};

// A stream that takes at most 777 bytes at once and, every other call, nothing at all.
ssize_t trickleTryWrite(Connection* connection, const void* data, size_t length) {
    if (trickleCalls.fetch_add(1) % 2) {
        errno = EAGAIN;
        return -1;
    }
    return send(reinterpret_cast<TcpConnection*>(connection)->socket, data,
                std::min<size_t>(length, 777), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Replies written by the completing thread itself and replies queued for the transmit thread go
// out in the order they were handed over, also when a direct write stops part way (the transmit
// thread then finishes that frame before anything queued meanwhile), compressed or not.
TEST_F(ClientThreads, DirectAndQueuedRepliesKeepTheirOrder) {
    start();
    TestClient client;
    uint16_t id = connect(client);
    // Once a queued message is back, the transmit thread runs and direct writes may start.
    queueMessage(id, newMessage(MSG_ECHO_REPLY, 0));
    auto first = client.next(WAIT);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->type, MSG_ECHO_REPLY);

    struct Case {
        const char* name;
        bool trickle;
    };
    for (const Case& c : {Case{"whole writes", false}, Case{"partial writes", true}}) {
        SCOPED_TRACE(c.name);
        uint32_t producer = c.trickle ? 1 : 0;
        if (c.trickle) {
            MutexLock lock(clientList->mutex);
            findClientLocked(id)->connection->tryWrite = trickleTryWrite;
        }
        unsigned callsBefore = trickleCalls.load();
        constexpr uint32_t COUNT = 60;
        for (uint32_t i = 0; i < COUNT; ++i) {
            if (i % 5 == 4)
                queueMessage(id, numberedReply(producer, i));
            else
                sendReply(id, numberedReply(producer, i));
        }
        for (uint32_t n = 0; n < COUNT; ++n) {
            auto r = client.next(WAIT);
            ASSERT_TRUE(r) << "reply " << n;
            ASSERT_EQ(r->tags[0], producer);
            ASSERT_EQ(r->tags[1], n);
            expectNumberedReply(*r, producer, n);
        }
        if (c.trickle) {
            EXPECT_GT(trickleCalls.load(), callsBefore) << "direct writes were tried";
        }
    }
    EXPECT_EQ(countOf("closing it"), 0u);
}

// Several completing threads at once, beside the transmit thread: each one's replies arrive in
// its own order and whole, also when direct writes keep stopping part way while the others
// queue theirs.
TEST_F(ClientThreads, RepliesFromManyCompletingThreadsKeepEachOnesOrder) {
    start();
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "partial writes" : "whole writes");
        TestClient client;
        uint16_t id = connect(client);
        queueMessage(id, newMessage(MSG_ECHO_REPLY, 0));
        auto first = client.next(WAIT);
        ASSERT_TRUE(first);
        if (trickle) {
            MutexLock lock(clientList->mutex);
            findClientLocked(id)->connection->tryWrite = trickleTryWrite;
        }
        constexpr uint32_t PRODUCERS = 4, COUNT = 150;
        std::vector<std::thread> producers;
        for (uint32_t p = 0; p < PRODUCERS; ++p)
            producers.emplace_back([id, p] {
                for (uint32_t i = 0; i < COUNT; ++i) {
                    if ((i + p) % 3 == 0)
                        queueMessage(id, numberedReply(p, i));
                    else
                        sendReply(id, numberedReply(p, i));
                }
            });
        expectNumberedReplies(client, PRODUCERS, COUNT);
        for (std::thread& t : producers)
            t.join();
    }
    EXPECT_EQ(countOf("closing it"), 0u);
}

// The record's count of bytes waiting to go out to the client (0 once it is gone).
size_t queuedBytesOf(uint16_t id) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(id);
    return client ? client->queuedBytes.load() : 0;
}

// Waits up to WAIT for the count to reach `bytes`; the count last seen.
size_t waitForQueuedBytes(uint16_t id, size_t bytes) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    size_t seen = queuedBytesOf(id);
    while (seen != bytes && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = queuedBytesOf(id);
    }
    return seen;
}

// The client's send lock, held by the test: sendReply cannot write, so what it is handed is put
// back to resume. Held only for a moment: the transmit thread then waits with the message it
// took, and the send timeout runs.
Mutex& sendLockOf(uint16_t id) {
    MutexLock lock(clientList->mutex);
    return findClientLocked(id)->sendLock;
}

// The send queue's claim, taken by the test once nothing is queued or being written: the
// transmit thread then takes no message and sendReply writes none, so whatever the client is
// handed stays queued, with no send timeout running, until the test lets go.
struct QueueClaim {
    LockedList<uint8_t>* queue = nullptr;
    bool taken = false;
    explicit QueueClaim(uint16_t id) {
        {
            MutexLock lock(clientList->mutex);
            queue = findClientLocked(id)->sendQueue;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
        while (!(taken = listClaimIfIdle(queue)) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void release() {
        if (taken) listUnclaim(queue);
        taken = false;
    }
    ~QueueClaim() { release(); }
};

bool receiveHeldOf(uint16_t id) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(id);
    return client && client->receiveHeld;
}

// Waits up to WAIT for the receive thread to hold at the send-queue bound.
bool waitForReceiveHeld(uint16_t id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    while (!receiveHeldOf(id) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return receiveHeldOf(id);
}

uint8_t* echoReplyAt(uint32_t address, uint32_t payloadSize = 0) {
    uint8_t* m = newMessage(MSG_ECHO_REPLY, payloadSize);
    setMessageAddress(m, address);
    return m;
}

// Every message handed to a client counts its block bytes until the send path frees it: queued,
// written by sendReply, put back by sendReply to resume, forwarded from another client, or
// written part by part; the count is exact while nothing is written and back at 0 afterwards.
TEST_F(ClientThreads, QueuedBytesCountEveryMessageUntilItIsFreed) {
    start();
    TestClient client, sender;
    uint16_t id = connect(client);
    connect(sender);
    queueMessage(id, newMessage(MSG_ECHO_REPLY, 0));
    ASSERT_TRUE(client.next(WAIT)); // the transmit thread runs: sendReply may write directly
    ASSERT_EQ(waitForQueuedBytes(id, 0), 0u);
    uint8_t uuid[16];
    {
        MutexLock lock(clientList->mutex);
        memcpy(uuid, findClientLocked(id)->connectionUuid, sizeof uuid);
    }
    Bytes forwardPayload(uuid, uuid + sizeof uuid);
    forwardPayload.resize(16 + 500, 0x5a);

    Mutex& sendLock = sendLockOf(id);
    sendLock.lock();
    uint8_t* resumed = echoReplyAt(1, 100); // idle queue, send lock taken: put back to resume
    size_t resumedBytes = messageBlockBytes(resumed);
    sendReply(id, resumed);
    size_t seen = queuedBytesOf(id);
    sendLock.unlock();
    EXPECT_EQ(seen, resumedBytes);
    auto first = client.next(WAIT);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address, 1u);
    ASSERT_EQ(waitForQueuedBytes(id, 0), 0u);

    size_t expected = 0;
    QueueClaim claim(id);
    ASSERT_TRUE(claim.taken);
    uint8_t* queued = echoReplyAt(2, 70000);
    expected += messageBlockBytes(queued);
    queueMessage(id, queued);
    uint8_t* behind = echoReplyAt(3, 3000); // the queue is busy: appended
    expected += messageBlockBytes(behind);
    sendReply(id, behind);
    ASSERT_TRUE(sender.sendMessage(message(MSG_FORWARD, forwardPayload)));
    expected += MESSAGE_SPARE_BYTES + MESSAGE_HEADER_SIZE + forwardPayload.size();
    EXPECT_EQ(waitForQueuedBytes(id, expected), expected);
    claim.release();
    for (uint32_t address : {2u, 3u}) {
        auto r = client.next(WAIT);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->address, address);
    }
    auto forwarded = client.next(WAIT);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->type, MSG_FORWARD);
    EXPECT_EQ(waitForQueuedBytes(id, 0), 0u);

    {
        MutexLock lock(clientList->mutex);
        findClientLocked(id)->connection->tryWrite = trickleTryWrite;
    }
    constexpr uint32_t COUNT = 40;
    for (uint32_t i = 0; i < COUNT; ++i)
        sendReply(id, numberedReply(0, i));
    expectNumberedReplies(client, 1, COUNT);
    EXPECT_EQ(waitForQueuedBytes(id, 0), 0u) << "after writes that stopped part way";
}

// Past the high-water mark the receive thread reads no further request until the transmit side
// brings the client's bytes below the low-water mark; a reply larger than the mark still goes
// out whole, and a completion's reply is queued meanwhile without waiting.
TEST_F(ClientThreads, RequestsWaitWhileTheClientHasTooMuchQueued) {
    netSettings.traceMsgs = true;
    start();
    TestClient client;
    uint16_t id = connect(client);
    ASSERT_TRUE(client.sendMessage(message(MSG_ECHO)));
    ASSERT_TRUE(client.next(WAIT)); // the transmit side runs
    QueueClaim claim(id);
    ASSERT_TRUE(claim.taken);
    uint32_t big = uint32_t(SEND_QUEUE_HIGH_WATER) + (1 << 20);
    queueMessage(id, echoReplyAt(7, big));
    // Read before the bound is seen or held by it, depending on where the receive thread is.
    ASSERT_TRUE(client.sendMessage(message(MSG_ECHO, {}, TAGS, 1)));
    ASSERT_TRUE(waitForReceiveHeld(id));
    ASSERT_TRUE(client.sendMessage(message(MSG_ECHO, {}, TAGS, 2)));
    // The claim stays taken until the test lets go: a reply that waited for room would never
    // be queued.
    auto completion = std::async(std::launch::async, [id] { sendReply(id, echoReplyAt(8)); });
    EXPECT_EQ(completion.wait_for(std::chrono::seconds(int(WAIT))), std::future_status::ready)
        << "a completion's reply waited for the queue";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(countOf("rx:t=2,a=2,"), 0u) << "a request was read past the high-water mark";
    EXPECT_TRUE(receiveHeldOf(id));
    EXPECT_GT(queuedBytesOf(id), SEND_QUEUE_HIGH_WATER);
    claim.release();
    completion.wait();
    auto first = client.next(WAIT);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address, 7u);
    EXPECT_EQ(first->size, big);
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 3; ++i) {
        auto r = client.next(WAIT);
        ASSERT_TRUE(r);
        addresses.push_back(r->address);
    }
    std::vector<uint32_t> replies{addresses.begin(), addresses.begin() + 2};
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<uint32_t>{1, 8}));
    EXPECT_EQ(addresses[2], 2u) << "the held request is read once the queue drained";
    EXPECT_EQ(waitForQueuedBytes(id, 0), 0u);
}

// A client that takes nothing while its receive thread is held is given up after the send
// timeout, though the keepalive timeout is shorter, and then removed by the keepalive timeout:
// the held thread ends with the transmitting, reading nothing more.
TEST_F(ClientThreads, HeldReceiveThreadEndsWithAClientThatTakesNothing) {
    netSettings.traceMsgs = true;
    setProperty("PingInterval", "1");
    start();
    TestClient stuck;
    uint16_t id = connect(stuck);
    stuck.shrinkReceiveBuffer(4096);
    ASSERT_TRUE(stuck.sendMessage(message(MSG_ECHO)));
    ASSERT_TRUE(stuck.next(WAIT));
    // Nothing is written and no send timeout runs until the receive thread holds, however late
    // it gets there; meanwhile the keepalive timeout is the fixture's long one.
    QueueClaim claim(id);
    ASSERT_TRUE(claim.taken);
    queueNoise(id, 16, 1 << 20, 5);
    // Read before the bound is seen or held by it, depending on where the receive thread is.
    ASSERT_TRUE(stuck.sendMessage(message(MSG_ECHO, {}, TAGS, 1)));
    ASSERT_TRUE(waitForReceiveHeld(id));
    {
        MutexLock lock(clientList->mutex); // the keepalive threads read it under the mutex
        netSettings.pingTimeout = 3;
    }
    // Unread, like the keepalives that follow: the client counts as silent.
    ASSERT_TRUE(stuck.sendMessage(message(MSG_ECHO, {}, TAGS, 2)));
    claim.release();
    expectGivenUpAndRemoved(id);
    EXPECT_EQ(countOf("rx:t=2,a=2,"), 0u);
}

// A client that reads slowly while its requests are held, its keepalives among them, is not
// removed as silent: the keepalive timeout waits while the server does not read it.
TEST_F(ClientThreads, SlowReaderHeldByItsQueueIsNotTakenForSilent) {
    setProperty("PingInterval", "1");
    netSettings.pingTimeout = 3;
    start();
    TestClient slow;
    uint16_t id = connect(slow);
    slow.shrinkReceiveBuffer(16384);
    {
        // The socket buffers take little of the queue, which drains at the reader's pace.
        MutexLock lock(clientList->mutex);
        int server = reinterpret_cast<TcpConnection*>(findClientLocked(id)->connection)->socket;
        int small = 16384;
        setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    constexpr int COUNT = 48; // 3 MiB: above the high-water mark until most of it is read
    queueNoise(id, COUNT, 64 << 10, 9);
    std::atomic<bool> done{false};
    std::thread talker([&] {
        slow.sendMessage(message(MSG_ECHO, {}, TAGS, 1));
        while (!done && slow.sendMessage(message(MSG_KEEPALIVE)))
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    // About 400 KB a second, a frame at a time from what came so far.
    Bytes stream;
    size_t at = 0;
    int bulk = 0;
    bool echoed = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    while (!echoed && std::chrono::steady_clock::now() < until) {
        uint8_t chunk[16384];
        pollfd p{slow.fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            ssize_t n = recv(slow.fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            stream.insert(stream.end(), chunk, chunk + n);
        }
        while (stream.size() - at >= 8) {
            uint32_t compressedSize = get32(&stream[at]), size = get32(&stream[at + 4]);
            size_t body = compressedSize ? compressedSize : size;
            if (stream.size() - at < 8 + body) break;
            ASSERT_EQ(compressedSize, 0u) << "replies and pings go out raw";
            uint8_t type = stream[at + 8];
            bulk += type == MSG_BULK_TRANSFER_REPLY;
            echoed = echoed || type == MSG_ECHO_REPLY;
            at += 8 + body;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    done = true;
    talker.join();
    EXPECT_EQ(bulk, COUNT);
    EXPECT_TRUE(echoed) << "the held request was answered after the replies before it";
    EXPECT_TRUE(listed(id));
    EXPECT_EQ(countOf("reason:timeout"), 0u);
}

// Once the counter has wrapped, an id still held by a listed client is passed over: the new
// client gets an id of its own and its replies go to it alone.
TEST_F(ClientThreads, IdsStillInUseArePassedOverAfterTheWrap) {
    start();
    setConnectionIdCounterForTesting(0);
    TestClient first, last, wrapped;
    EXPECT_EQ(connect(first), 1);
    setConnectionIdCounterForTesting(65534);
    EXPECT_EQ(connect(last), 65535);
    EXPECT_EQ(connect(wrapped), 2);
    ASSERT_TRUE(wrapped.sendMessage(message(MSG_ECHO, {}, TAGS)));
    auto echo = wrapped.next(WAIT);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->tags, TAGS);
    ASSERT_TRUE(first.sendMessage(message(MSG_ECHO, {}, Tags{9, 9, 9, 9, 9})));
    echo = first.next(WAIT);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->tags, (Tags{9, 9, 9, 9, 9}));
}

TEST_F(ClientThreads, ConnectionWithoutAFreeIdIsRefused) {
    start();
    installConnectionIdInUse([](uint16_t) { return true; });
    TestClient client;
    ASSERT_TRUE(client.connectTo(port));
    waitForLine("Error, every connection id is in use; connection from 127\\.0\\.0\\.1 "
                "refused");
    EXPECT_TRUE(client.closedByServer(WAIT));
    EXPECT_EQ(countOf(" connected as connection "), 0u);
}

std::atomic<int> startsHeld{0};
std::mutex startGateMutex;
std::condition_variable startGate;
bool startGateOpen = false;

// While a new client's threads are being started, the client list is free for everyone else.
TEST_F(ClientThreads, ThreadsOfANewClientStartWithoutTheListLock) {
    start();
    TestClient other, late;
    connect(other);
    startGateOpen = false;
    setClientThreadsStartHookForTesting([](uint16_t) {
        ++startsHeld;
        std::unique_lock<std::mutex> lock(startGateMutex);
        startGate.wait_for(lock, std::chrono::seconds(int(WAIT)), [] { return startGateOpen; });
    });
    ASSERT_TRUE(late.connectTo(port));
    while (startsHeld == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(other.sendMessage(message(MSG_ECHO, {}, TAGS)));
    auto echo = other.next(WAIT);
    {
        std::lock_guard<std::mutex> lock(startGateMutex);
        startGateOpen = true;
    }
    startGate.notify_all();
    setClientThreadsStartHookForTesting(nullptr);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->type, MSG_ECHO_REPLY);
    ASSERT_TRUE(late.sendMessage(message(MSG_ECHO, {}, TAGS)));
    EXPECT_TRUE(late.next(WAIT));
}

// A removal that meets a client whose threads are still starting waits for them, then joins them.
TEST_F(ClientThreads, RemovalWaitsForThreadsStillStarting) {
    start();
    startGateOpen = false;
    startsHeld = 0;
    setClientThreadsStartHookForTesting([](uint16_t) {
        ++startsHeld;
        std::unique_lock<std::mutex> lock(startGateMutex);
        startGate.wait_for(lock, std::chrono::seconds(int(WAIT)), [] { return startGateOpen; });
    });
    TestClient client;
    ASSERT_TRUE(client.connectTo(port));
    while (startsHeld == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread remover([] { removeAllClients("server shutdown"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(startGateMutex);
        startGateOpen = true;
    }
    startGate.notify_all();
    remover.join();
    setClientThreadsStartHookForTesting(nullptr);
    EXPECT_TRUE(client.closedByServer(WAIT));
    waitForLine("Connection [0-9]+ successfully removed \\(reason:server shutdown\\)");
}

} // namespace
