/*
 * Drives the message framing code over Unix socketpairs, with one end wrapped as a Connection and
 * the other kept as a plain descriptor that plays the peer. Outgoing messages pass through the
 * real send step and are decoded independently by readFrame; incoming frames are built by hand and
 * read back by receiveMessage. The receive tests share a process-wide count of held buffer bytes,
 * so they compare it with a baseline instead of zero. Frames that may outgrow the socket buffer
 * are written from a second thread, which has to be joined before the test ends.
 */
#include "captured_log.h"
#include "net_test_client.h"

#include "net/transport/framing.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/tcp_connection.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <thread>

using namespace nettest;

namespace {

// One end of a socketpair as the server's Connection, the other as the peer.
class Framing : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        connection = newTcpConnection(fds[0], false);
        peer = fds[1];
    }
    // A test that closes the peer itself sets it to -1, so the descriptor is not closed a second
    // time here.
    void TearDown() override {
        freeReceiveBuffers(&receive);
        freeTransmitBuffer(&transmit);
        discardConnection(connection);
        if (peer >= 0) close(peer);
    }

    // Adapts the connection's own write to the callback form that the send functions take; the
    // context they pass through is the Connection.
    static ssize_t writeConnection(void* context, const void* data, size_t length) {
        auto* c = static_cast<Connection*>(context);
        return c->write(c, data, length);
    }

    // Sends an outgoing message through the real send step; the peer decodes it.
    SendStatus send(uint8_t* message, int32_t limit) {
        ssize_t result = 1;
        SendStatus status =
            sendMessage(message, &transmit, limit, writeConnection, connection, &result);
        // The message is gone once send returns, so callers copy whatever they want to compare
        // beforehand.
        freeMessage(message);
        return status;
    }

    // The 7 is the connection number that the expected log lines name. With a null callback,
    // nothing tells the receive step that the client is closing.
    ReceiveResult receive1() { return receiveMessage(connection, &receive, 7, nullptr); }

    // Writes from a thread so that frames larger than the socket buffer can be sent.
    void peerSends(Bytes data) {
        // The bytes move into the thread, so the caller's vector may go away. Call joinWriter
        // before the next peerSends and before the fixture ends: assigning to or destroying a
        // joinable std::thread terminates the process.
        writer = std::thread([this, data = std::move(data)] { sendAll(peer, data); });
    }
    void joinWriter() {
        if (writer.joinable()) writer.join();
    }

    Connection* connection = nullptr;
    int peer = -1;
    ReceiveBuffers receive;
    TransmitBuffer transmit;
    std::thread writer;
    CapturedLog log;
};

// The fixed seed gives the same bytes on each run. Random bytes leave LZ4 nothing to shrink, while
// the i % 7 pattern repeats and packs well, so the flag decides whether compression can pay off.
uint8_t* outgoing(uint8_t type, uint32_t payloadSize, bool random) {
    uint8_t* m = newMessage(type, payloadSize);
    std::mt19937 generator(42);
    for (uint32_t i = 0; i < payloadSize; ++i)
        messagePayload(m)[i] = random ? uint8_t(generator()) : uint8_t(i % 7);
    setMessageTag(m, 0, 0xA1);
    setMessageAddress(m, 114);
    return m;
}

// messageSize counts the payload alone, without the 33 header bytes.
Bytes payloadOf(const uint8_t* m) {
    return Bytes(messagePayload(m), messagePayload(m) + messageSize(m));
}

// The limit is compared with header plus payload: 351 + 33 = 384 stays raw, 352 + 33 = 385 is
// compressed. Read as unsigned, -1 becomes 4294967295, far above the 65569 bytes of its row.
TEST_F(Framing, CompressionLimitDecidesRawOrLz4) {
    struct Case {
        int32_t limit;
        uint32_t payload;
        bool random;
        bool compressed;
    } cases[] = {
        {384, 351, false, false},  // 384 bytes: exactly the limit goes raw
        {384, 352, false, true},   // one byte more is compressed
        {0, 0, false, true},       // limit 0: even a bare header is offered to LZ4
        {-1, 65536, false, false}, // negative: compared unsigned, never compresses
        {384, 4096, true, false},  // incompressible: the block would not fit
    };
    for (const Case& c : cases) {
        uint8_t* m = outgoing(MSG_BULK_TRANSFER_REPLY, c.payload, c.random);
        Bytes expected = payloadOf(m);
        // The send completes on this thread before the peer reads, so each frame in the table has
        // to fit into the socket buffer.
        ASSERT_EQ(send(m, c.limit), SEND_DONE);
        auto r = readFrame(peer, 30);
        ASSERT_TRUE(r) << c.payload;
        EXPECT_EQ(r->compressed, c.compressed) << "limit " << c.limit << " payload " << c.payload;
        EXPECT_EQ(r->type, MSG_BULK_TRANSFER_REPLY);
        EXPECT_EQ(r->tags[0], 0xA1u);
        EXPECT_EQ(r->address, 114u);
        EXPECT_EQ(r->payload, expected);
    }
}

// A frame another path began is finished from where it stopped: the peer reads one whole
// message, raw or compressed. Built again at another length, nothing more is written.
TEST_F(Framing, PartlyWrittenFrameIsFinishedOrRefused) {
    // The message is 5033 bytes long, so the first limit leaves it raw and 384 has it compressed.
    for (int32_t limit : {2147483647, 384}) {
        SCOPED_TRACE(limit);
        uint8_t* m = outgoing(MSG_BULK_TRANSFER_REPLY, 5000, false);
        const uint8_t* frame = nullptr;
        size_t frameLength = 0;
        ASSERT_TRUE(frameMessage(m, &transmit, limit, &frame, &frameLength));
        Bytes head(frame, frame + 100);
        // Writes straight to the socket, past the connection's write, in place of the other path
        // that began the frame.
        ASSERT_TRUE(sendAll(reinterpret_cast<TcpConnection*>(connection)->socket, head));
        // The refusal is tried before the real continuation: in the raw round, bytes written by
        // mistake would land inside the frame and spoil the payload comparison below.
        EXPECT_EQ(sendMessageFrom(m, &transmit, limit, 100, frameLength + 1, writeConnection,
                                  connection, nullptr),
                  SEND_FRAME_CHANGED);
        EXPECT_EQ(sendMessageFrom(m, &transmit, limit, 100, frameLength, writeConnection,
                                  connection, nullptr),
                  SEND_DONE);
        auto r = readFrame(peer, 30);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->compressed, limit == 384);
        EXPECT_EQ(r->payload, payloadOf(m));
        // Unlike the fixture's send, this test frees the message itself, after payloadOf has read
        // it for the last time.
        freeMessage(m);
    }
}

TEST_F(Framing, ReceivesRawAndCompressedFramesInTurn) {
    // Runs of 100 equal bytes let LZ4 shrink this payload, and its size makes the burst too big to
    // count on the socket buffer taking it at once.
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i / 100);
    Bytes first = message(MSG_ECHO, {1, 2, 3}, {1, 2, 3, 4, 5}, 9);
    Bytes second = message(MSG_HELLO, big);
    Bytes third = message(MSG_NOOP);
    // The three frames form one unbroken byte stream, so a receive that consumed too much or too
    // little would misread the lengths of the next frame.
    Bytes all = rawFrame(first);
    for (const Bytes& f : {lz4Frame(second), rawFrame(third)})
        all.insert(all.end(), f.begin(), f.end());
    peerSends(all);
    for (const Bytes* expected : {&first, &second, &third}) {
        ReceiveResult r = receive1();
        ASSERT_EQ(r.status, RECEIVE_MESSAGE);
        // The message is compared before the next receive1, which works with the same receive
        // buffers.
        EXPECT_EQ(Bytes(r.message, r.message + expected->size()), *expected);
    }
    joinWriter();
}

TEST_F(Framing, SendsAndReceivesThroughTheRealSteps) {
    for (bool random : {false, true}) {
        uint8_t* m = outgoing(MSG_ISO_TRANSFER_REPLY, 65536, random);
        // The whole message is kept, 33 + 65536 = 65569 bytes, so header fields are compared along
        // with the payload.
        Bytes expected(m, m + 33 + 65536);
        // Sending from a thread lets the peer drain the socket meanwhile; otherwise a full socket
        // buffer would block the send for good.
        std::thread sender([&] { EXPECT_EQ(send(m, 384), SEND_DONE); });
        // The peer end echoes the frame back so the receive step reads what the send step wrote.
        Bytes frameBytes;
        auto r = readFrame(peer, 30);
        sender.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->compressed, !random);
        // The message is rebuilt from the decoded fields, so a tag, address or payload byte lost
        // in either direction shows up in the last comparison.
        Bytes again = message(r->type, r->payload, r->tags, r->address);
        peerSends(random ? rawFrame(again) : lz4Frame(again));
        ReceiveResult got = receive1();
        joinWriter();
        ASSERT_EQ(got.status, RECEIVE_MESSAGE);
        EXPECT_EQ(Bytes(got.message, got.message + expected.size()), expected);
    }
}

// MAX_FRAME_SIZE covers the 33 header bytes but not the 8 length bytes in front, so a payload of
// MAX_FRAME_SIZE - 33 lands exactly on the limit.
TEST_F(Framing, LargestFrameIsAcceptedAndOneMoreRefused) {
    Bytes largest = message(MSG_BULK_TRANSFER, Bytes(MAX_FRAME_SIZE - 33, 0x5a));
    peerSends(rawFrame(largest));
    ReceiveResult r = receive1();
    joinWriter();
    ASSERT_EQ(r.status, RECEIVE_MESSAGE);
    EXPECT_EQ(messageSize(r.message), MAX_FRAME_SIZE - 33);

    struct Case {
        uint32_t compressedSize, size;
        const char* line;
    } cases[] = {
        {0, 52428801, "Error received message is too big (comp=0, uncomp=52428801)"},
        {52428801, 100, "Error received message is too big (comp=52428801, uncomp=100)"},
    };
    for (const Case& c : cases) {
        // Only the 8 length bytes are sent, so the refusal has to come from the lengths alone,
        // before a body is read. Either length above the limit is enough: the second row has a
        // harmless decoded size of 100. With no body left behind, the next row starts at a clean
        // frame boundary.
        ASSERT_TRUE(sendAll(peer, frame(c.compressedSize, c.size, {})));
        EXPECT_EQ(receive1().status, RECEIVE_FAILED);
        EXPECT_TRUE(log.hasLine("LOG_ERR    ", c.line)) << log.text();
    }
}

TEST_F(Framing, OutgoingMessageAboveTheLimitIsRefused) {
    // Just 16 payload bytes are allocated and only the size field is raised, so the refusal has to
    // come before the payload is touched. The log counts the header too: 52428800 + 33 = 52428833.
    uint8_t* m = newMessage(MSG_BULK_TRANSFER_REPLY, 16);
    setMessageSize(m, MAX_FRAME_SIZE); // 33 bytes more than a frame may hold
    EXPECT_EQ(send(m, 384), SEND_TOO_BIG);
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error processing message (type 19). It is too big "
                                           "(52428833 bytes) to transmit"));
    // A zero timeout makes poll answer at once. The send has already returned, so anything it
    // wrote would be readable by now.
    pollfd p{peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing was written";
}

// In an LZ4 block, 0xff bytes keep extending the literal length until the input runs out, so
// decoding fails. That ends the receiving, whereas a block that decodes to the wrong length is
// only dropped.
TEST_F(Framing, GarbageLz4EndsTheReceiving) {
    ASSERT_TRUE(sendAll(peer, frame(6, 100, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff})));
    EXPECT_EQ(receive1().status, RECEIVE_FAILED);
    EXPECT_TRUE(log.hasLine("LOG_ERR    ", "Error decompressing message")) << log.text();
}

// The length prefix of each bad frame still matches the bytes that follow it, so the receiver
// knows where the next frame starts. The good message sent right behind proves that it resumes
// there.
TEST_F(Framing, MalformedFramesAreDroppedAndReceivingGoesOn) {
    Bytes good = message(MSG_ECHO, {}, {1, 2, 3, 4, 5}, 114);
    Bytes inconsistent = message(MSG_ECHO, Bytes(10, 1));
    // Offset 29 holds the payload size in the message header. The frame length stays at 33 + 10 =
    // 43, so only the two sizes disagree.
    put32(inconsistent, 29, 99); // header claims 99 payload bytes, 10 came
    Bytes shortDecode = lz4Frame(message(MSG_ECHO, Bytes(50, 0)));
    // Offset 4 of the frame is the decoded size. The block itself is untouched and still yields 33
    // + 50 = 83 bytes.
    put32(shortDecode, 4, 33 + 60); // the block yields 83 bytes, the frame promises 93
    struct Case {
        Bytes frameBytes;
        const char* warning;
    } cases[] = {
        {frame(0, 20, Bytes(20, 0)),
         "Warning, connection 7 sent a message of 20 bytes, shorter than a message header; "
         "dropped"},
        {frame(0, 0, {}),
         "Warning, connection 7 sent a message of 0 bytes, shorter than a message header; "
         "dropped"},
        {lz4Frame(Bytes(20, 0)),
         "Warning, connection 7 sent a message of 20 bytes, shorter than a message header; "
         "dropped"},
        {rawFrame(inconsistent), "Warning, connection 7 sent a message whose header size 99 "
                                 "does not match its 43 bytes; dropped"},
        {shortDecode, "Warning, connection 7 sent a compressed message that decodes to 83 of "
                      "its 93 bytes; dropped"},
    };
    for (const Case& c : cases) {
        Bytes both = c.frameBytes;
        Bytes next = rawFrame(good);
        both.insert(both.end(), next.begin(), next.end());
        ASSERT_TRUE(sendAll(peer, both));
        EXPECT_EQ(receive1().status, RECEIVE_DROPPED) << c.warning;
        EXPECT_TRUE(log.hasLine("LOG_WARNING", c.warning)) << log.text();
        ReceiveResult r = receive1();
        ASSERT_EQ(r.status, RECEIVE_MESSAGE);
        EXPECT_EQ(Bytes(r.message, r.message + good.size()), good);
    }
}

// Three of the eight length bytes arrive before the stream ends, so the end falls within the
// frame's prefix. A readResult of 0 marks an orderly end of stream, not a read error.
TEST_F(Framing, StreamEndIsReportedWithWhereItHappened) {
    ASSERT_TRUE(sendAll(peer, Bytes{1, 2, 3}));
    close(peer);
    peer = -1;
    ReceiveResult r = receive1();
    EXPECT_EQ(r.status, RECEIVE_HEADER_ENDED);
    EXPECT_EQ(r.readResult, 0);
}

// The prefix arrives whole and promises 100 raw bytes, but only 40 follow, which is reported
// differently from an end within the prefix.
TEST_F(Framing, BodyCutShortEndsInTheBody) {
    ASSERT_TRUE(sendAll(peer, frame(0, 100, Bytes(40, 0))));
    close(peer);
    peer = -1;
    EXPECT_EQ(receive1().status, RECEIVE_BODY_ENDED);
}

TEST_F(Framing, ClosingStopsAPartlyReadBody) {
    ASSERT_TRUE(sendAll(peer, frame(0, 100, Bytes(40, 0))));
    connection->shutdown(connection); // the read returns what came; the client is closing now
    // The body is cut short as in the previous test, but here the callback says the client is no
    // longer open, and that takes precedence over reporting an ended body.
    ReceiveResult r = receiveMessage(connection, &receive, 7, [](uint16_t) { return false; });
    EXPECT_EQ(r.status, RECEIVE_CLOSING);
}

// Ordinary buffers stay for the next message; one above the keep size lives only while its
// message is handled, raw or decoded.
TEST_F(Framing, LargeReceiveBuffersAreGivenBackOrdinaryOnesKept) {
    // The count spans all receive buffers in the process, so the test checks against this starting
    // value.
    size_t heldBefore = receiveBuffersHeld();
    peerSends(rawFrame(message(MSG_NOOP, Bytes(1000, 1))));
    ASSERT_EQ(receive1().status, RECEIVE_MESSAGE);
    joinWriter();
    releaseLargeReceiveBuffers(&receive);
    // The 1033-byte message is below the keep size, so the release leaves its buffer in place. The
    // 933-byte message that follows fits into it, and the unchanged pointer shows that nothing was
    // allocated anew.
    uint8_t* kept = receive.frame;
    ASSERT_NE(kept, nullptr);
    peerSends(rawFrame(message(MSG_NOOP, Bytes(900, 2))));
    ASSERT_EQ(receive1().status, RECEIVE_MESSAGE);
    joinWriter();
    EXPECT_EQ(receive.frame, kept) << "a like message allocated again";

    struct Case {
        bool compressed;
    } cases[] = {{false}, {true}};
    // A raw message fills the frame buffer with 3 MiB. A compressed one arrives in a small frame
    // and needs the large space for its decoded form, so both capacities are checked after the
    // release.
    for (const Case& c : cases) {
        Bytes big = message(MSG_NOOP, Bytes(3 << 20, 7));
        peerSends(c.compressed ? lz4Frame(big) : rawFrame(big));
        ReceiveResult r = receive1();
        joinWriter();
        ASSERT_EQ(r.status, RECEIVE_MESSAGE);
        // The message is read before the release, which gives back the large buffer it lives in.
        EXPECT_EQ(messageSize(r.message), uint32_t(3 << 20));
        EXPECT_GT(receiveBuffersHeld(), heldBefore + (3 << 20) - 1);
        releaseLargeReceiveBuffers(&receive);
        EXPECT_LE(receive.frameCapacity, RECEIVE_BUFFER_KEEP);
        EXPECT_LE(receive.messageCapacity, RECEIVE_BUFFER_KEEP);
        EXPECT_EQ(receiveBuffersHeld(), heldBefore);
    }
}

// Two streams on socketpairs, each with its receive buffers, against a small limit.
class ReceiveBuffersThreads : public ::testing::Test {
  protected:
    struct Stream {
        Connection* connection = nullptr;
        int peer = -1;
        ReceiveBuffers buffers;
    };
    void SetUp() override {
        for (Stream& s : streams) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            s.connection = newTcpConnection(fds[0], false);
            s.peer = fds[1];
        }
        heldBefore = receiveBuffersHeld();
    }
    // Buffers are freed before the count is compared, so a test that leaves bytes accounted for
    // fails here. The peers are closed unconditionally, so tests may shut them down but must not
    // close them.
    void TearDown() override {
        for (Stream& s : streams) {
            freeReceiveBuffers(&s.buffers);
            discardConnection(s.connection);
            close(s.peer);
        }
        setReceiveBuffersLimitForTesting(0);
        EXPECT_EQ(receiveBuffersHeld(), heldBefore);
    }
    Stream streams[2];
    size_t heldBefore = 0;
    CapturedLog log;
};

constexpr size_t MIB = 1 << 20;

TEST_F(ReceiveBuffersThreads, FrameBeyondTheLimitWaitsForRoom) {
    // Each message takes 2 MiB + 33 bytes, so one fits under 3 MiB and two do not.
    setReceiveBuffersLimitForTesting(heldBefore + 3 * MIB);
    Bytes first = rawFrame(message(MSG_NOOP, Bytes(2 * MIB, 1)));
    Bytes second = rawFrame(message(MSG_NOOP, Bytes(2 * MIB, 2)));
    // The first stream holds its 2 MiB while its body is only partly there.
    ASSERT_TRUE(sendAll(streams[0].peer, Bytes(first.begin(), first.begin() + 4096)));
    std::atomic<bool> firstDone{false}, secondDone{false};
    ReceiveResult firstResult{}, secondResult{};
    std::thread a([&] {
        firstResult = receiveMessage(streams[0].connection, &streams[0].buffers, 1, nullptr);
        firstDone = true;
    });
    // The second receive starts only after the first has claimed its room; otherwise either stream
    // could end up as the one that waits.
    while (receiveBuffersHeld() < heldBefore + 2 * MIB)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread b([&] {
        secondResult = receiveMessage(streams[1].connection, &streams[1].buffers, 2, nullptr);
        secondDone = true;
    });
    std::thread secondWriter([&] { sendAll(streams[1].peer, second); });
    // Both frames have the same length, so first.size() - 8 is also what the second one needs:
    // 2097185 bytes, without the length prefix.
    while (!log.hasLine("LOG_WARNING",
                        "Warning, connection 2 waits for " + std::to_string(first.size() - 8) +
                            " bytes of receive buffers (" +
                            std::to_string(heldBefore + 2 * MIB + 33) + " of " +
                            std::to_string(heldBefore + 3 * MIB) + " held across clients)"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(secondDone);
    std::thread firstWriter(
        [&] { sendAll(streams[0].peer, Bytes(first.begin() + 4096, first.end())); });
    a.join();
    firstWriter.join();
    ASSERT_EQ(firstResult.status, RECEIVE_MESSAGE);
    EXPECT_FALSE(secondDone) << "the second frame got room the first still held";
    // Completing the first message does not free its room; this release does. It has to come
    // before b.join, which would otherwise wait forever.
    releaseLargeReceiveBuffers(&streams[0].buffers);
    b.join();
    secondWriter.join();
    ASSERT_EQ(secondResult.status, RECEIVE_MESSAGE);
    EXPECT_EQ(messagePayload(secondResult.message)[0], 2);
    releaseLargeReceiveBuffers(&streams[1].buffers);
}

// The compressed frame is small, but its decoded 2 MiB + 33 bytes exceed the whole 1 MiB limit. No
// release by another client could make room, so the receive fails instead of waiting.
TEST_F(ReceiveBuffersThreads, FrameThatCanNeverFitEndsTheReceiving) {
    setReceiveBuffersLimitForTesting(MIB);
    std::thread writer(
        [&] { sendAll(streams[0].peer, lz4Frame(message(MSG_NOOP, Bytes(2 * MIB, 1)))); });
    ReceiveResult r = receiveMessage(streams[0].connection, &streams[0].buffers, 5, nullptr);
    EXPECT_EQ(r.status, RECEIVE_FAILED);
    // Ends a send that may still be blocked on unread bytes, so that the join returns.
    shutdown(streams[0].peer, SHUT_RDWR);
    writer.join();
    EXPECT_TRUE((log.text().find("Warning, connection 5 dropped: its message needs ") !=
                 std::string::npos));
}

// A frame waiting for room ends when its client closes.
TEST_F(ReceiveBuffersThreads, WaitEndsWhenTheClientCloses) {
    // Each message takes MIB + 133 = 1048709 bytes. One fits into the 1.5 MiB budget, a second
    // does not.
    setReceiveBuffersLimitForTesting(heldBefore + 3 * MIB / 2);
    // The first stream holds most of the budget with a body it never finishes.
    Bytes first = rawFrame(message(MSG_NOOP, Bytes(MIB + 100, 1)));
    ASSERT_TRUE(sendAll(streams[0].peer, Bytes(first.begin(), first.begin() + 100)));
    std::thread a([&] { receiveMessage(streams[0].connection, &streams[0].buffers, 1, nullptr); });
    while (receiveBuffersHeld() < heldBefore + MIB + 133)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Static because the callback passed below captures nothing and could not reach a local
    // variable. It is set again on entry so that a repeated run starts open.
    static std::atomic<bool> open;
    open = true;
    std::thread writer(
        [&] { sendAll(streams[1].peer, rawFrame(message(MSG_NOOP, Bytes(MIB + 100, 2)))); });
    // Closing only after the warning appears makes sure that the receive is already waiting for
    // room when the client goes away.
    std::thread closer([&] {
        while (log.text().find("Warning, connection 2 waits for ") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = false;
    });
    ReceiveResult r = receiveMessage(streams[1].connection, &streams[1].buffers, 2,
                                     [](uint16_t) { return open.load(); });
    EXPECT_EQ(r.status, RECEIVE_CLOSING);
    closer.join();
    // The first stream's body never completes, so its receive has to be ended by force before the
    // thread can be joined.
    streams[0].connection->shutdown(streams[0].connection);
    a.join();
    shutdown(streams[1].peer, SHUT_RDWR);
    writer.join();
}

// The payload includes the terminating zero: the empty text gives 1 byte and the 20-character text
// gives 21.
TEST(MessageBuffer, TextNotice) {
    struct Case {
        const char* text;
    } cases[] = {{""}, {"Device 114 is in use"}};
    for (const Case& c : cases) {
        uint8_t* m = makeTextNotice(c.text);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(messageType(m), MSG_TEXT_NOTICE);
        EXPECT_EQ(messageSize(m), strlen(c.text) + 1);
        EXPECT_EQ(Bytes(m + 1, m + 29), Bytes(28, 0)) << "reserved, tag and address are 0";
        EXPECT_EQ(memcmp(messagePayload(m), c.text, strlen(c.text) + 1), 0);
        freeMessage(m);
    }
    // Freeing a null message has to be harmless.
    freeMessage(nullptr);
}

// A message pointer addresses the type byte, with 8 bytes in front of it, as many as the frame's
// two lengths take. It is therefore not the start of the allocation and has to go back through
// freeMessage. A copy carries the spare bytes too: 8 + 33 + 724 = 765 bytes are compared.
TEST(MessageBuffer, NewMessageIsZeroFilledBehindSpareBytes) {
    uint8_t* m = newMessage(MSG_HELLO_REPLY, 724);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(messageType(m), MSG_HELLO_REPLY);
    EXPECT_EQ(messageSize(m), 724u);
    EXPECT_EQ(Bytes(m - 8, m), Bytes(8, 0));
    EXPECT_EQ(Bytes(m + 1, m + 29), Bytes(28, 0));
    EXPECT_EQ(payloadOf(m), Bytes(724, 0));
    uint8_t* copy = copyMessage(m);
    EXPECT_EQ(Bytes(copy - 8, copy + 33 + 724), Bytes(m - 8, m + 33 + 724));
    freeMessage(copy);
    freeMessage(m);
}

} // namespace
