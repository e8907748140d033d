/*
 * Sends device requests through a client connection to a simulated USB device and checks each
 * reply byte by byte, along with what reached the device. A test first installs a responder that
 * decides how submitted URBs end, then sends a payload with request(), which hands back the reply,
 * and afterwards reads urbs() or callsOf() to see what was passed on. One table of well-formed
 * requests is shared by the refusal tests, so a refusal is held to the same layout whether the
 * device is unlisted or held by another connection. The later tests count the pool's mappings to
 * show that reply blocks are given back and reused, and the last one runs two connections at once.
 */
#include "device_request_fixture.h"

#include "core/locked_list.h"
#include "net/transport/message_types.h"
#include "usb/binding/binding.h"
#include "usb/engine/zero_copy.h"
#include "usb/usb_settings.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

using namespace devreq;

namespace {

Bytes filled(size_t n, uint8_t value) {
    return Bytes(n, value);
}

// The range is half open, and an empty one counts as zero: a 4-byte reply checked from 4 to its
// size passes. at() throws when `to` lies past the end, so a reply that is too short fails the
// test instead of being read beyond its bytes.
bool allZero(const Bytes& bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
        if (bytes.at(i)) return false;
    return true;
}

// Answers bulk and interrupt IN URBs with `received` bytes of `data`.
SimResponder bulkInResponder(int32_t received, uint8_t value) {
    // Captured by value, since the responder runs after this function has returned. Callers that
    // pass -1 for `received` expect the full requested length back, for example 8 for a request of
    // 8.
    return [received, value](const SimSubmittedUrb&) {
        SimUrbReply reply;
        reply.actualLength = received;
        reply.fill = value;
        return reply;
    };
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class TransferRequests : public DeviceRequests {};

} // namespace

// The reply is sized by the request, not by what arrived: 4 bytes of result plus 512 of data make
// 516. With 13 bytes received, data stands at 4 to 16 and the result word is the only thing that
// tells the client where it ends.
TEST_F(TransferRequests, BulkInShortReplyKeepsTheRequestedSize) {
    respond(bulkInResponder(13, 0x5a));
    Received r = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 512));
    EXPECT_EQ(r.type, MSG_BULK_TRANSFER_REPLY);
    EXPECT_EQ(r.tags, TAGS);
    EXPECT_EQ(r.address, ADDRESS);
    EXPECT_EQ(r.reserved, 0u);
    ASSERT_EQ(r.size, 516u);
    EXPECT_EQ(i32(r.payload, 0), 13);
    EXPECT_EQ(Bytes(r.payload.begin() + 4, r.payload.begin() + 17), filled(13, 0x5a));
    EXPECT_TRUE(allZero(r.payload, 17, 516)) << "bytes the device did not write go out as zeros";
}

// Reply blocks are reused (kept heap blocks, pooled mappings): what an earlier reply held
// never shows through the bytes a later, shorter transfer did not get.
TEST_F(TransferRequests, BulkInRepliesAfterFullOnesCarryNoStaleBytes) {
    // Each round first fills all 512 data bytes with 0x5a, then receives 13 bytes of 0x11. The two
    // values differ from each other and from zero, so a leftover byte can't pass for new data or
    // for cleared space. Several rounds give blocks released by earlier replies the chance to come
    // back.
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        respond(bulkInResponder(512, 0x5a));
        Received full = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 512));
        ASSERT_EQ(i32(full.payload, 0), 512);
        respond(bulkInResponder(13, 0x11));
        Received r = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 512));
        ASSERT_EQ(r.size, 516u);
        EXPECT_EQ(i32(r.payload, 0), 13);
        EXPECT_EQ(Bytes(r.payload.begin() + 4, r.payload.begin() + 17), filled(13, 0x11));
        EXPECT_TRUE(allZero(r.payload, 17, 516));
        respond(bulkInResponder(0, 0)); // nothing at all, as with a failed URB
        r = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 512));
        EXPECT_TRUE(allZero(r.payload, 4, 516));
    }
}

// An OUT reply carries the 4-byte result alone; the data is not echoed. The default SimUrbReply
// stands for a transfer that went through in full, hence 10 for 10 bytes sent.
TEST_F(TransferRequests, BulkOutAnswersWithTheBytesWritten) {
    respond([](const SimSubmittedUrb&) { return SimUrbReply{}; });
    Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Received r = request(MSG_BULK_TRANSFER, bulkPayload(0x02, 10, data));
    EXPECT_EQ(r.type, MSG_BULK_TRANSFER_REPLY);
    ASSERT_EQ(r.size, 4u);
    EXPECT_EQ(i32(r.payload, 0), 10);
    auto sent = urbs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].endpoint, 0x02);
    EXPECT_EQ(sent[0].type, 3);
    EXPECT_EQ(sent[0].bytes, data);
}

// A length of zero must still reach the device as a URB, because an empty transfer means something
// on the bus. Answering it early with 0 would give the same reply, so the count of URBs is what
// tells the two apart.
TEST_F(TransferRequests, ZeroLengthBulkIsOneEmptyTransfer) {
    respond([](const SimSubmittedUrb&) { return SimUrbReply{}; });
    Received r = request(MSG_BULK_TRANSFER, bulkPayload(0x02, 0));
    ASSERT_EQ(r.size, 4u);
    EXPECT_EQ(i32(r.payload, 0), 0);
    auto sent = urbs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bufferLength, 0);
}

TEST_F(TransferRequests, OnlyStreamTransfersCarryAStreamId) {
    respond(bulkInResponder(-1, 0x01));
    // One word, read in two ways. For the stream request all of 0x00050003 is the stream id; for
    // the plain one only the low byte, 3, counts and the stream id stays 0, so the upper bits must
    // not leak into the URB.
    uint32_t word = 0x00050003;
    Received stream = request(MSG_BULK_STREAM_TRANSFER, bulkPayload(0x81, 8, {}, 0, word));
    EXPECT_EQ(stream.type, MSG_BULK_TRANSFER_REPLY);
    EXPECT_EQ(i32(stream.payload, 0), 8);
    Received plain = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 8, {}, 0, word));
    EXPECT_EQ(i32(plain.payload, 0), 8);
    auto sent = urbs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].streamId, word);
    EXPECT_EQ(sent[0].type, 3);
    EXPECT_EQ(sent[1].streamId, 0u);
    EXPECT_EQ(sent[1].type, 3) << "the low byte of the word is the URB type";
}

TEST_F(TransferRequests, InterruptAndShortNotOkPassThrough) {
    respond(bulkInResponder(4, 0x07));
    // Flags 2 and type word 1: bit 1 of the request's flags has to come out as bit 0 of the URB's
    // flags, so the value can't be copied across unchanged. Getting 4 of 8 bytes is still reported
    // as 4, not as an error.
    Received r = request(MSG_BULK_TRANSFER, bulkPayload(0x83, 8, {}, 2, 1));
    EXPECT_EQ(i32(r.payload, 0), 4);
    auto sent = urbs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 1) << "the low byte of the word is the URB type";
    EXPECT_EQ(sent[0].endpoint, 0x83);
    EXPECT_EQ(sent[0].flags & 1u, 1u) << "flag bit 1 asks for short-not-ok";
}

TEST_F(TransferRequests, ControlInRepeatsTheSetupPacket) {
    respond([](const SimSubmittedUrb&) {
        SimUrbReply reply;
        reply.fill = 0x42;
        return reply;
    });
    // 34 bytes: 8 of setup, 4 of result, 4 of data length and 18 of data. Unlike a bulk reply, the
    // result is 0 on success and the byte count has its own word at 12.
    Received r = request(MSG_DEVICE_CONTROL, controlPayload(0xc0, 0x01, 0x0302, 0x0504, 18));
    EXPECT_EQ(r.type, MSG_DEVICE_CONTROL_REPLY);
    EXPECT_EQ(r.tags, TAGS);
    ASSERT_EQ(r.size, 34u);
    // The 16-bit setup fields travel low byte first: 0x0302 becomes 02 03, 0x0504 becomes 04 05,
    // and the length 18 becomes 18 0.
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 8),
              (Bytes{0xc0, 0x01, 0x02, 0x03, 0x04, 0x05, 18, 0}));
    EXPECT_EQ(i32(r.payload, 8), 0);
    EXPECT_EQ(u32(r.payload, 12), 18u);
    EXPECT_EQ(Bytes(r.payload.begin() + 16, r.payload.end()), filled(18, 0x42));
}

TEST_F(TransferRequests, ControlOutSendsItsDataStage) {
    respond([](const SimSubmittedUrb&) { return SimUrbReply{}; });
    // With no data to return, the reply stops after its 16 fixed bytes, but the word at 12 still
    // gives the 3 bytes sent.
    Received r = request(MSG_DEVICE_CONTROL, controlPayload(0x40, 0x09, 1, 2, 3, {7, 8, 9}));
    ASSERT_EQ(r.size, 16u);
    EXPECT_EQ(i32(r.payload, 8), 0);
    EXPECT_EQ(u32(r.payload, 12), 3u);
    auto sent = urbs();
    ASSERT_EQ(sent.size(), 1u);
    // The URB's buffer is the 8-byte setup packet with the data stage right behind it: 3 in the
    // length field, then 7, 8, 9.
    EXPECT_EQ(sent[0].bytes, (Bytes{0x40, 0x09, 1, 0, 2, 0, 3, 0, 7, 8, 9}));
}

TEST_F(TransferRequests, ControlInFailureKeepsTheLayout) {
    respond([](const SimSubmittedUrb&) {
        SimUrbReply reply;
        reply.status = -EPIPE;
        reply.actualLength = 0;
        return reply;
    });
    Received r = request(MSG_DEVICE_CONTROL, controlPayload(0xc0, 0x01, 0, 0, 8));
    // 16 fixed bytes plus the 8 requested, the same size as on success. The error goes into the
    // result word and the data area stays zero, so a client can use the same offsets in both
    // cases.
    ASSERT_EQ(r.size, 24u);
    EXPECT_EQ(i32(r.payload, 8), -EPIPE);
    EXPECT_TRUE(allZero(r.payload, 16, 24));
}

// Packet 0 gets 0x10 bytes, packet 1 0x11, ...; each receives `actual[i]` of its length.
SimResponder isoResponder(std::vector<int32_t> actual, int32_t status = 0) {
    // The lengths in `actual` must not be negative here: each is cast to size_t for the insert, so
    // the -1 that bulkInResponder accepts would ask for a huge block.
    return [actual, status](const SimSubmittedUrb& urb) {
        SimUrbReply reply;
        reply.status = status;
        reply.packetActual = actual;
        // Stops at the shorter of the two lists. Received bytes are joined without gaps: {100, 0,
        // 50} gives 100 bytes of 0x10 and then 50 of 0x12, with nothing for the empty packet.
        for (size_t i = 0; i < actual.size() && i < urb.packetLengths.size(); i++)
            reply.data.insert(reply.data.end(), size_t(actual[i]), uint8_t(0x10 + i));
        return reply;
    };
}

TEST_F(TransferRequests, PackedIsoInMovesEachPacketBehindThePrevious) {
    respond(isoResponder({100, 0, 50}));
    Received r = request(MSG_ISO_TRANSFER_PACKED, isoPayload(0x82, {192, 192, 192}));
    EXPECT_EQ(r.type, MSG_ISO_TRANSFER_PACKED_REPLY);
    EXPECT_EQ(r.tags, TAGS);
    // 12 fixed bytes, three descriptors of 12 bytes, then only the 150 received bytes, 198 in all.
    // Data begins at 48.
    ASSERT_EQ(r.size, 12u + 36 + 150);
    EXPECT_EQ(i32(r.payload, 0), 150);
    EXPECT_EQ(i32(r.payload, 4), 0);
    EXPECT_EQ(u32(r.payload, 8), 0u);
    std::vector<uint32_t> actual{100, 0, 50};
    // The descriptors keep the requested 192 next to the received length. In a packed reply the
    // received lengths are the only way to find a packet: packet 2 starts at 48 + 100 + 0 = 148.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(u32(r.payload, 12 + 12 * i), 192u);
        EXPECT_EQ(u32(r.payload, 16 + 12 * i), actual[i]);
        EXPECT_EQ(u32(r.payload, 20 + 12 * i), 0u);
    }
    EXPECT_EQ(Bytes(r.payload.begin() + 48, r.payload.begin() + 148), filled(100, 0x10));
    EXPECT_EQ(Bytes(r.payload.begin() + 148, r.payload.end()), filled(50, 0x12));
}

// Packet i starts at 48 + 192 * i whatever arrived before it, so packet 2 is at 48 + 384. The
// reply carries all 576 data bytes while its result still counts only the 150 received.
TEST_F(TransferRequests, UnpackedIsoInKeepsEveryPacketAtItsPlace) {
    respond(isoResponder({100, 0, 50}));
    Received r = request(MSG_ISO_TRANSFER, isoPayload(0x82, {192, 192, 192}));
    EXPECT_EQ(r.type, MSG_ISO_TRANSFER_REPLY);
    ASSERT_EQ(r.size, 12u + 36 + 576);
    EXPECT_EQ(i32(r.payload, 0), 150);
    const size_t data = 48;
    EXPECT_EQ(Bytes(r.payload.begin() + data, r.payload.begin() + data + 100), filled(100, 0x10));
    EXPECT_TRUE(allZero(r.payload, data + 100, data + 384)) << "unreceived bytes are zeros";
    EXPECT_EQ(Bytes(r.payload.begin() + data + 384, r.payload.begin() + data + 434),
              filled(50, 0x12));
    EXPECT_TRUE(allZero(r.payload, data + 434, data + 576));
}

// The request asks for the packed form, but the answer has the unpacked type and full size. A
// client therefore has to choose its parser by the type of the reply, not by the type it sent.
TEST_F(TransferRequests, FailedPackedIsoIsAnsweredUnpacked) {
    respond(isoResponder({100, 0, 50}, -EPROTO));
    Received r = request(MSG_ISO_TRANSFER_PACKED, isoPayload(0x82, {192, 192, 192}));
    EXPECT_EQ(r.type, MSG_ISO_TRANSFER_REPLY);
    ASSERT_EQ(r.size, 12u + 36 + 576);
    EXPECT_EQ(i32(r.payload, 0), -EPROTO);
}

// The reply has one 12-byte descriptor per packet and no data, 12 + 24 bytes, and its result adds
// up both packets: 8 + 8 = 16.
TEST_F(TransferRequests, IsoOutSendsThePacketsBackToBack) {
    respond(isoResponder({8, 8}));
    Bytes data{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2};
    Received r = request(MSG_ISO_TRANSFER, isoPayload(0x03, {8, 8}, data));
    EXPECT_EQ(r.type, MSG_ISO_TRANSFER_REPLY);
    ASSERT_EQ(r.size, 12u + 24);
    EXPECT_EQ(i32(r.payload, 0), 16);
    auto sent = urbs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packetLengths, (std::vector<uint32_t>{8, 8}));
    EXPECT_EQ(sent[0].bytes, data);
}

// The reply form of a request answered before anything was queued.
struct EarlyReply {
    // Types in the table are plain numbers, so a change to a reply's constant shows up as a
    // failing case.
    uint8_t type;
    // Only the fixed part of the reply: a bulk IN of 512 bytes has 4 here against 516 as its full
    // size.
    uint32_t size;
};

// `fullSize` is read only by expectRefusedReply. Cases that go to expectEarlyReply leave it at 0.
struct RequestCase {
    const char* name;
    uint8_t type;
    Bytes payload;
    EarlyReply reply;
    // The size of the reply on the normal path, which a refusal keeps.
    uint32_t fullSize = 0;
};

// A request type added here is covered by all the tests that loop over the table. Each row needs
// its full size worked out by hand: control in is 16 + 18 = 34, iso in is 12 + 2 * 12 + 16 = 52.
// Payloads must be well formed, since a malformed one gets the short early reply instead of a
// refusal.
std::vector<RequestCase> wellFormedRequests() {
    return {
        {"control in", MSG_DEVICE_CONTROL, controlPayload(0x80, 6, 0x100, 0, 18), {14, 16}, 34},
        {"control out", MSG_DEVICE_CONTROL, controlPayload(0x40, 1, 0, 0, 2, {1, 2}), {14, 16}, 16},
        {"bulk in", MSG_BULK_TRANSFER, bulkPayload(0x81, 512), {19, 4}, 516},
        {"bulk out", MSG_BULK_TRANSFER, bulkPayload(0x02, 2, {1, 2}), {19, 4}, 4},
        {"interrupt in", MSG_BULK_TRANSFER, bulkPayload(0x83, 8, {}, 0, 1), {19, 4}, 12},
        {"stream in", MSG_BULK_STREAM_TRANSFER, bulkPayload(0x81, 64, {}, 0, 0x103), {19, 4}, 68},
        {"stream out", MSG_BULK_STREAM_TRANSFER, bulkPayload(0x02, 1, {9}, 0, 2), {19, 4}, 4},
        {"iso in", MSG_ISO_TRANSFER, isoPayload(0x82, {8, 8}), {37, 12}, 12 + 24 + 16},
        {"iso out", MSG_ISO_TRANSFER, isoPayload(0x02, {1, 2}, {1, 2, 3}), {37, 12}, 12 + 24},
        {"iso packed in",
         MSG_ISO_TRANSFER_PACKED,
         isoPayload(0x82, {8, 8}),
         {37, 12},
         12 + 24 + 16},
        {"iso packed out",
         MSG_ISO_TRANSFER_PACKED,
         isoPayload(0x02, {3}, {1, 2, 3}),
         {37, 12},
         12 + 12},
        {"clear halt", MSG_CLEAR_HALT, Bytes{0x81, 0, 0, 0}, {27, 4}, 4},
        {"reset endpoint", MSG_RESET_ENDPOINT, Bytes{0x81, 0, 0, 0}, {29, 4}, 4},
        {"abort endpoint", MSG_ABORT_ENDPOINT, Bytes{0x81, 0, 0, 0}, {31, 4}, 4},
        {"recovery", MSG_ENDPOINT_RECOVERY, Bytes{0x81, 0, 0, 0}, {32, 4}, 4},
        {"reset device", MSG_RESET_DEVICE, {}, {23, 4}, 4},
        {"set configuration", MSG_SET_CONFIGURATION, Bytes{1, 1, 0}, {23, 4}, 4},
        {"alloc streams", MSG_ALLOC_STREAMS, Bytes{4, 0, 0, 0, 1, 0, 0, 0, 0x81}, {71, 4}, 4},
        {"free streams", MSG_FREE_STREAMS, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0x81}, {73, 4}, 4},
        {"port status", MSG_PORT_STATUS, {}, {21, 6}, 6},
        {"port power", MSG_PORT_POWER, Bytes{1, 0, 0, 0}, {49, 4}, 4},
        {"hub control in", MSG_HUB_CONTROL, Bytes{0xa3, 0, 0, 0, 1, 0, 4, 0}, {60, 4}, 8},
        {"hub control out", MSG_HUB_CONTROL, Bytes{0x23, 3, 8, 0, 1, 0, 1, 0, 7}, {60, 4}, 4},
    };
}

void expectEarlyReply(const RequestCase& c, const Received& r, int32_t result) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.type, c.reply.type);
    EXPECT_EQ(r.tags, TAGS);
    // The lines below index into the payload, so a wrong size has to stop here. The assertion
    // leaves only this helper, and the caller's loop goes on to its next case.
    ASSERT_EQ(r.size, c.reply.size);
    if (c.type == MSG_DEVICE_CONTROL) {
        // The setup packet starts 8 bytes into the request, and a short request may hold only part
        // of it. The reply repeats what there is and fills up with zeros: an 11-byte request gives
        // 3 setup bytes and 5 zeros, one of 8 bytes or fewer gives 8 zeros.
        size_t carried = c.payload.size() > 8 ? std::min<size_t>(c.payload.size() - 8, 8) : 0;
        EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + carried),
                  Bytes(c.payload.begin() + 8, c.payload.begin() + 8 + carried));
        EXPECT_TRUE(allZero(r.payload, carried, 8));
        EXPECT_EQ(i32(r.payload, 8), result);
        EXPECT_EQ(u32(r.payload, 12), 0u);
    } else {
        EXPECT_EQ(i32(r.payload, 0), result);
        EXPECT_TRUE(allZero(r.payload, 4, r.payload.size()));
    }
}

// A refusal in the layout of the reply the request would have had: its full size, -19 (0 for
// recovery), the control setup repeated, everything else zero.
void expectRefusedReply(const RequestCase& c, const Received& r) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.type, c.reply.type);
    EXPECT_EQ(r.tags, TAGS);
    ASSERT_EQ(r.size, c.fullSize);
    // -19 is -ENODEV on Linux.
    int32_t result = c.type == MSG_ENDPOINT_RECOVERY ? 0 : -19;
    if (c.type == MSG_DEVICE_CONTROL) {
        // Takes all 8 setup bytes from the request without checking its length, so it suits
        // well-formed cases only.
        EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 8),
                  Bytes(c.payload.begin() + 8, c.payload.begin() + 16));
        EXPECT_EQ(i32(r.payload, 8), result);
        // Starting at 12 takes in the data length too: a refused control IN of 18 bytes still has
        // 34 bytes, but says that 0 of them are data.
        EXPECT_TRUE(allZero(r.payload, 12, r.payload.size()));
    } else {
        EXPECT_EQ(i32(r.payload, 0), result);
        EXPECT_TRUE(allZero(r.payload, 4, r.payload.size()));
    }
}

// Waits until every one of `count` refusals of the connection is in the log, written or left
// out: the first few of a second are written, the rest counted in a summary a second on.
void expectRefusalsLogged(CapturedLog& log, uint16_t connectionId, size_t count) {
    // The text after the id keeps connection 1 from matching lines of connection 12. The summary
    // quotes its last refused line, but there "Refused" doesn't follow directly on LOG_WARNING, so
    // that line isn't counted twice.
    std::regex written("LOG_WARNING Refused device request \\d+ for device \\d+ from connection " +
                       std::to_string(connectionId) + ", it does not use the device\n");
    std::regex counted("LOG_WARNING (\\d+) similar lines from connection " +
                       std::to_string(connectionId) +
                       " left out, the last: Refused device request");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    size_t found = 0;
    do {
        std::string text = log.text();
        // Each pass counts the whole log afresh, so a line seen in an earlier pass is not added
        // again. If 5 of 23 refusals were written and a summary stands for 18, this gives 5 + 18 =
        // 23.
        found = size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), written),
                                     std::sregex_iterator()));
        for (auto m = std::sregex_iterator(text.begin(), text.end(), counted);
             m != std::sregex_iterator(); ++m)
            found += std::stoul((*m)[1].str());
        // Also stops when there are too many, and the equality check below then fails. With a test
        // for equality here, an excess would only be reported after the full wait.
        if (found >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(found, count) << log.text();
}

TEST_F(TransferRequests, EveryRequestForAnUnlistedDeviceIsAnsweredWithNoDevice) {
    size_t refused = 0;
    for (const RequestCase& c : wellFormedRequests()) {
        Received r = request(c.type, c.payload, NO_DEVICE);
        expectRefusedReply(c, r);
        // The reply names the address that was asked for, even though no such device exists.
        EXPECT_EQ(r.address, NO_DEVICE);
        ++refused;
    }
    // The first refusal is the one looked for by its full text, because later ones may only appear
    // as a number in a summary.
    EXPECT_TRUE(log.hasLine(
        "LOG_WARNING", "Refused device request " + std::to_string(wellFormedRequests()[0].type) +
                           " for device 999 from connection " + std::to_string(holderId) +
                           ", it does not use the device"));
    expectRefusalsLogged(log, holderId, refused);
    expectNothingMore();
}

// The device exists and works for its holder; only the connection differs. The replies go through
// the same check as those for an unlisted device, so the other client sees the same type, size and
// payload in both cases.
TEST_F(TransferRequests, AnotherConnectionIsRefusedAndNothingReachesTheDevice) {
    TestClient other;
    uint16_t otherId = connect(other);
    ASSERT_NE(otherId, holderId);
    size_t refused = 0;
    for (const RequestCase& c : wellFormedRequests()) {
        Received r = request(c.type, c.payload, ADDRESS, &other);
        expectRefusedReply(c, r);
        ++refused;
    }
    EXPECT_TRUE(log.hasLine(
        "LOG_WARNING", "Refused device request " + std::to_string(wellFormedRequests()[0].type) +
                           " for device 114 from connection " + std::to_string(otherId) +
                           ", it does not use the device"));
    expectRefusalsLogged(log, otherId, refused);
    expectNothingMore(&other);
    // A reply of -19 alone would not show that the device was left alone, so both the URBs and the
    // direct calls are checked.
    EXPECT_TRUE(urbs().empty());
    for (const char* op : {"clearHalt", "resetEndpoint", "resetDevice", "setConfiguration",
                           "allocStreams", "freeStreams", "control"})
        EXPECT_TRUE(callsOf(op).empty()) << op;
}

// The holder's own request for a device that went away travels the normal path and is
// answered by the device manager; a refused one must look the same apart from its address.
TEST_F(TransferRequests, RefusalsHaveTheLayoutOfTheNormalPath) {
    constexpr uint32_t GONE = 998; // bound to the holder, no device listed
    // With this entry the holder counts as using device 998, so its requests get past the refusal
    // and fail further on. It has to be in the list before the first request. NO_DEVICE has no
    // such entry, which gives the second reply of each pair.
    auto* binding = new Binding{};
    binding->bindingId = 2;
    binding->connectionId = holderId;
    binding->deviceAddress = GONE;
    listAppend(bindingList, binding);
    for (const RequestCase& c : wellFormedRequests()) {
        SCOPED_TRACE(c.name);
        Received normal = request(c.type, c.payload, GONE);
        Received refused = request(c.type, c.payload, NO_DEVICE);
        // The two replies are compared with each other rather than with the table, so a change to
        // the normal path alone fails here as well.
        EXPECT_EQ(refused.type, normal.type);
        EXPECT_EQ(refused.size, normal.size);
        EXPECT_EQ(refused.payload, normal.payload);
    }
    expectNothingMore();
}

// The URB type comes from the client: a bulk or stream transfer goes out only as a bulk or
// interrupt URB (a stream transfer always as bulk); any other word is refused before anything
// is queued, in the OUT form a malformed request gets.
TEST_F(TransferRequests, UrbTypeWordsOtherThanInterruptOrBulkAreRefused) {
    respond([](const SimSubmittedUrb&) { return SimUrbReply{}; });
    // For a plain transfer only the low byte decides: 0x102 ends in 2 and is refused, 0x201 ends
    // in 1 and goes out as interrupt, 0xffffff03 ends in 3 and goes out as bulk. For a stream
    // transfer the word is an id, so even 0, 2 or 0xff goes out as type 3.
    struct Case {
        uint8_t type;
        uint32_t word;
        int urbType; // -1: refused
    } cases[] = {
        {MSG_BULK_TRANSFER, 0, -1},          {MSG_BULK_TRANSFER, 1, 1},
        {MSG_BULK_TRANSFER, 2, -1},          {MSG_BULK_TRANSFER, 3, 3},
        {MSG_BULK_TRANSFER, 4, -1},          {MSG_BULK_TRANSFER, 0xff, -1},
        {MSG_BULK_TRANSFER, 0x102, -1},      {MSG_BULK_TRANSFER, 0x201, 1},
        {MSG_BULK_TRANSFER, 0xffffff03, 3},  {MSG_BULK_STREAM_TRANSFER, 0, -1},
        {MSG_BULK_STREAM_TRANSFER, 2, 3},    {MSG_BULK_STREAM_TRANSFER, 0x100, 3},
        {MSG_BULK_STREAM_TRANSFER, 0xff, 3},
    };
    // urbs() keeps every URB since the start of the test, so the expected count runs on through
    // all cases and both endpoints.
    size_t submitted = 0;
    for (const Case& c : cases) {
        for (uint8_t endpoint : {0x81, 0x02}) {
            SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " word " << c.word
                                            << " endpoint " << int(endpoint));
            bool in = endpoint & 0x80;
            // OUT: a zero setup packet, which a control URB would take as one.
            Bytes payload = bulkPayload(endpoint, 8, in ? Bytes{} : Bytes(8, 0), 0, c.word);
            Received r = request(c.type, payload);
            EXPECT_EQ(r.type, MSG_BULK_TRANSFER_REPLY);
            if (c.urbType < 0) {
                // 4 bytes for IN as well, where the normal reply would have 4 + 8 = 12. The -22
                // below is -EINVAL on Linux.
                ASSERT_EQ(r.size, 4u);
                EXPECT_EQ(i32(r.payload, 0), -22);
                EXPECT_EQ(urbs().size(), submitted) << "nothing reaches the device";
                continue;
            }
            ASSERT_EQ(r.size, in ? 12u : 4u);
            EXPECT_EQ(i32(r.payload, 0), 8);
            auto sent = urbs();
            ASSERT_EQ(sent.size(), ++submitted);
            EXPECT_EQ(sent.back().type, c.urbType);
        }
    }
    // 13 bytes is a bulk request without data, so this line comes from a refused IN case; the OUT
    // ones carry 8 bytes more.
    EXPECT_TRUE(log.hasLine("LOG_WARNING", "Warning, connection " + std::to_string(holderId) +
                                               " sent a malformed device request of type 18 for "
                                               "device 114 (13 payload bytes); refused"));
    expectNothingMore();
}

// Works on its own copy, so one well-formed payload can be the base of several broken ones.
Bytes withLength(Bytes payload, size_t at, uint32_t value) {
    nettest::put32(payload, at, value);
    return payload;
}

TEST_F(TransferRequests, MalformedRequestsAreRefusedBeforeAnythingIsQueued) {
    Bytes iso3 = isoPayload(0x82, {8, 8, 8});
    // Each case breaks one rule and keeps the rest consistent where it can. The wrapping iso
    // lengths 0xffffffff + 9 come to 8 in 32 bits, exactly the declared total, so only a wider sum
    // notices. A stream count of 0xffffffff plus 8 fixed bytes wraps to 7, less than the 9 sent.
    // The 17 interfaces come with all 17 settings in 2 + 17 = 19 bytes, so the count itself is
    // what is refused.
    RequestCase cases[] = {
        {"control short", MSG_DEVICE_CONTROL, Bytes(11, 0xc0), {14, 16}},
        {"control out data missing",
         MSG_DEVICE_CONTROL,
         controlPayload(0x40, 1, 0, 0, 4, {1}),
         {14, 16}},
        {"control out data extra",
         MSG_DEVICE_CONTROL,
         controlPayload(0x40, 1, 0, 0, 1, {1, 2}),
         {14, 16}},
        {"bulk short", MSG_BULK_TRANSFER, Bytes(12, 0), {19, 4}},
        {"bulk out longer than carried", MSG_BULK_TRANSFER, bulkPayload(0x02, 5, {1, 2}), {19, 4}},
        {"bulk out data extra", MSG_BULK_TRANSFER, bulkPayload(0x02, 1, {1, 2}), {19, 4}},
        {"bulk in past the frame limit",
         MSG_BULK_TRANSFER,
         bulkPayload(0x81, 52428800 - 36),
         {19, 4}},
        {"bulk in of 4 GiB", MSG_BULK_TRANSFER, bulkPayload(0x81, 0xffffffff), {19, 4}},
        {"stream short", MSG_BULK_STREAM_TRANSFER, Bytes(5, 0x81), {19, 4}},
        {"iso short", MSG_ISO_TRANSFER, Bytes(16, 0), {37, 12}},
        {"iso no packets", MSG_ISO_TRANSFER, isoPayload(0x82, {}), {37, 12}},
        {"iso 65536 packets",
         MSG_ISO_TRANSFER,
         isoPayload(0x82, std::vector<uint32_t>(65536, 0)),
         {37, 12}},
        {"iso descriptors past the payload", MSG_ISO_TRANSFER, withLength(iso3, 13, 4), {37, 12}},
        {"iso lengths not summing", MSG_ISO_TRANSFER, withLength(iso3, 5, 25), {37, 12}},
        {"iso lengths wrapping",
         MSG_ISO_TRANSFER,
         isoPayload(0x82, {0xffffffff, 9}, {}, 8),
         {37, 12}},
        {"iso out data missing",
         MSG_ISO_TRANSFER,
         isoPayload(0x02, {8, 8}, Bytes(15, 1)),
         {37, 12}},
        {"iso in past the frame limit",
         MSG_ISO_TRANSFER_PACKED,
         isoPayload(0x82, {52428800, 1}),
         {37, 12}},
        {"packed short", MSG_ISO_TRANSFER_PACKED, Bytes(3, 0), {37, 12}},
        {"clear halt short", MSG_CLEAR_HALT, Bytes{0x81}, {27, 4}},
        {"reset endpoint short", MSG_RESET_ENDPOINT, {}, {29, 4}},
        {"abort endpoint short", MSG_ABORT_ENDPOINT, Bytes{0x81, 0, 0}, {31, 4}},
        {"recovery short", MSG_ENDPOINT_RECOVERY, {}, {32, 4}},
        {"set configuration short", MSG_SET_CONFIGURATION, Bytes{1}, {23, 4}},
        {"set configuration 17 interfaces", MSG_SET_CONFIGURATION, Bytes(19, 17), {23, 4}},
        {"set configuration settings missing", MSG_SET_CONFIGURATION, Bytes{1, 3, 0, 0}, {23, 4}},
        {"alloc streams short", MSG_ALLOC_STREAMS, Bytes(7, 0), {71, 4}},
        {"alloc streams count past payload",
         MSG_ALLOC_STREAMS,
         Bytes{4, 0, 0, 0, 2, 0, 0, 0, 0x81},
         {71, 4}},
        {"free streams count wraps",
         MSG_FREE_STREAMS,
         Bytes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x81},
         {73, 4}},
        {"port power short", MSG_PORT_POWER, Bytes{1, 0}, {49, 4}},
        {"hub control short", MSG_HUB_CONTROL, Bytes(7, 0), {60, 4}},
        {"hub control out data missing",
         MSG_HUB_CONTROL,
         Bytes{0x23, 3, 0, 0, 1, 0, 4, 0, 1},
         {60, 4}},
    };
    // Sent by the holder for its own device, so nothing but the shape of the request can be the
    // reason for the refusal.
    for (const RequestCase& c : cases)
        expectEarlyReply(c, request(c.type, c.payload), -22);
    expectNothingMore();
    EXPECT_TRUE(urbs().empty());
    for (const char* op : {"clearHalt", "resetEndpoint", "resetDevice", "setConfiguration",
                           "allocStreams", "freeStreams", "control"})
        EXPECT_TRUE(callsOf(op).empty()) << op;
}

// This request is wrong in three ways: too short, for an unlisted device, and from a connection
// that isn't the holder. Its shape has to be judged first, because a refusal with -19 has the size
// of the normal reply, which for a bulk IN depends on a length read from the payload.
TEST_F(TransferRequests, MalformedBeatsNotHolding) {
    TestClient other;
    connect(other);
    RequestCase c{"bulk short", MSG_BULK_TRANSFER, Bytes(12, 0), {19, 4}};
    expectEarlyReply(c, request(c.type, c.payload, NO_DEVICE, &other), -22);
    EXPECT_FALSE(log.text().find("Refused device request") != std::string::npos);
}

// Waits until no mapping of the pool is held by a message or transfer.
bool poolIdle() {
    // Needed between requests that count mappings: a client can have its reply in hand before the
    // server has given back the block it was sent from. Returns false once the wait is over, which
    // fails the caller's assertion.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(WAIT));
    while (std::chrono::steady_clock::now() < until) {
        bool busy = false;
        {
            // Held only for the search. The threads that give buffers back can get on while this
            // one sleeps.
            MutexLock lock(zeroCopyBufferList->mutex);
            busy = listFindLocked(zeroCopyBufferList,
                                  [](const ZeroCopyBuffer* buffer) { return buffer->inUse; });
        }
        if (!busy) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(TransferRequests, BulkZeroCopyRepliesComeFromThePoolAndGoBack) {
    usbSettings.enableBulkIntZeroCopy = true;
    // The bound lies between the sizes used below: replies for 4096 bytes come from the pool,
    // those for 16 do not.
    usbSettings.minBulkIntZeroCopySize = 1024;
    world->setZeroCopyUsable(1);
    // The first reply fills its mapping; the second, short one reuses it.
    respond(bulkInResponder(-1, 0xab));
    Received full = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 4096));
    EXPECT_EQ(i32(full.payload, 0), 4096);
    // If the first reply still held its mapping, the next request would need another one and the
    // counts below would be off.
    ASSERT_TRUE(poolIdle());
    size_t mapped = world->world.usbfs.mappings();
    // An IN request brings no data to copy, so the reply is the only user of a mapping.
    EXPECT_EQ(mapped, 1u);
    // A mapping the sweeper took back meanwhile is made again: the count of live mappings
    // stays what it was whenever the pool reuses what it holds.
    respond(bulkInResponder(13, 0x11));
    for (int round = 0; round < 3; round++) {
        Received r = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 4096));
        ASSERT_EQ(r.size, 4100u);
        EXPECT_EQ(i32(r.payload, 0), 13);
        EXPECT_EQ(Bytes(r.payload.begin() + 4, r.payload.begin() + 17), filled(13, 0x11));
        // The first reply left 0xab in all 4096 data bytes, so a part that was not cleared would
        // show up between 17 and 4100.
        EXPECT_TRUE(allZero(r.payload, 17, 4100)) << "the reused mapping's old bytes leaked";
        ASSERT_TRUE(poolIdle());
    }
    EXPECT_EQ(world->world.usbfs.mappings(), mapped) << "the mapping is reused";
    // OUT data copies take a mapping at any size and give it back too.
    respond([](const SimSubmittedUrb&) { return SimUrbReply{}; });
    Received out = request(MSG_BULK_TRANSFER, bulkPayload(0x02, 3, {1, 2, 3}));
    EXPECT_EQ(i32(out.payload, 0), 3);
    ASSERT_TRUE(poolIdle());
    size_t withOut = world->world.usbfs.mappings();
    // The 3-byte copy adds one mapping although it is far below the 1024 set above, since that
    // minimum doesn't apply to OUT data. The same request sent again must then find this mapping
    // free and leave the count as it is.
    EXPECT_EQ(withOut, mapped + 1);
    request(MSG_BULK_TRANSFER, bulkPayload(0x02, 3, {1, 2, 3}));
    ASSERT_TRUE(poolIdle());
    EXPECT_EQ(world->world.usbfs.mappings(), withOut);
    // Small replies and refusals are heap blocks behind the same header.
    Received small = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 16));
    EXPECT_EQ(small.size, 20u);
    Received refused = request(MSG_BULK_TRANSFER, bulkPayload(0x81, 16), NO_DEVICE);
    EXPECT_EQ(i32(refused.payload, 0), -19);
    ASSERT_TRUE(poolIdle());
    // Neither the 20-byte reply nor the refusal may add a mapping.
    EXPECT_EQ(world->world.usbfs.mappings(), withOut);
}

TEST_F(TransferRequests, IsoZeroCopyRepliesComeFromThePoolAndGoBack) {
    usbSettings.enableIsoZeroCopy = true;
    usbSettings.minIsoZeroCopySize = 256;
    world->setZeroCopyUsable(1);
    respond(isoResponder({192, 192, 192}));
    Received full = request(MSG_ISO_TRANSFER, isoPayload(0x82, {192, 192, 192}));
    EXPECT_EQ(i32(full.payload, 0), 576);
    ASSERT_TRUE(poolIdle());
    size_t mapped = world->world.usbfs.mappings();
    EXPECT_EQ(mapped, 2u) << "the request's descriptors and the reply";
    respond(isoResponder({100, 0, 50}));
    Received unpacked = request(MSG_ISO_TRANSFER, isoPayload(0x82, {192, 192, 192}));
    ASSERT_EQ(unpacked.size, 12u + 36 + 576);
    // The reply before this one had data in all 576 bytes, so zeros in the unreceived parts, 148
    // to 431 and 482 to 623, show that the reused mapping was cleared.
    EXPECT_TRUE(allZero(unpacked.payload, 48 + 100, 48 + 384));
    EXPECT_TRUE(allZero(unpacked.payload, 48 + 434, 48 + 576));
    ASSERT_TRUE(poolIdle());
    // How much arrives is known only once the transfer is done, so the packed form needs room for
    // all three full packets first and shrinks to 198 bytes afterwards.
    Received packed = request(MSG_ISO_TRANSFER_PACKED, isoPayload(0x82, {192, 192, 192}));
    EXPECT_EQ(packed.type, MSG_ISO_TRANSFER_PACKED_REPLY);
    ASSERT_EQ(packed.size, 12u + 36 + 150);
    EXPECT_EQ(Bytes(packed.payload.begin() + 148, packed.payload.end()), filled(50, 0x12));
    ASSERT_TRUE(poolIdle());
    EXPECT_EQ(world->world.usbfs.mappings(), mapped) << "both mappings are reused";
}

// Its own suite name lets the threaded test be selected or left out by a filter.
class TransferRequestThreads : public DeviceRequests {};

// Many requests in flight from the holder while another connection is refused at the same time:
// each is answered exactly once, by its own reply.
TEST_F(TransferRequestThreads, PipelinedRequestsAreEachAnsweredOnce) {
    respond(bulkInResponder(-1, 0x33));
    TestClient other;
    connect(other);
    constexpr uint32_t COUNT = 40;
    // Until the join only this thread uses `other`, while the main thread uses only `holder`. A
    // message that fails to go out here shows up later as a missing reply.
    std::thread refused([&] {
        for (uint32_t i = 0; i < COUNT; i++)
            other.sendMessage(nettest::message(MSG_BULK_TRANSFER, bulkPayload(0x81, 8),
                                               {i, 0, 0, 0, 0}, ADDRESS));
    });
    for (uint32_t i = 0; i < COUNT; i++) {
        // Odd numbers are bulk and even ones control, so replies of different sizes and layouts
        // are under way together. The number goes into the first tag, which ties a reply to its
        // request in whatever order it comes back.
        Bytes payload = i % 2 ? bulkPayload(0x81, 64) : controlPayload(0xc0, 1, 0, 0, 8);
        uint8_t type = i % 2 ? MSG_BULK_TRANSFER : MSG_DEVICE_CONTROL;
        ASSERT_TRUE(holder.sendMessage(nettest::message(type, payload, {i, 0, 0, 0, 0}, ADDRESS)));
    }
    refused.join();
    std::map<uint32_t, int> answered;
    for (uint32_t i = 0; i < COUNT; i++) {
        auto r = holder.next(WAIT);
        ASSERT_TRUE(r);
        answered[r->tags[0]]++;
        if (r->type == MSG_BULK_TRANSFER_REPLY)
            EXPECT_EQ(i32(r->payload, 0), 64);
        else
            EXPECT_EQ(i32(r->payload, 8), 0);
    }
    // Exactly 40 replies were read, so 40 different tags mean that each request was answered once.
    // Had one been answered twice in place of another, at most 39 tags would be here.
    EXPECT_EQ(answered.size(), size_t(COUNT));
    for (uint32_t i = 0; i < COUNT; i++) {
        auto r = other.next(WAIT);
        ASSERT_TRUE(r);
        EXPECT_EQ(i32(r->payload, 0), -19);
    }
    // Catches surplus replies, which the loops above would leave unread.
    expectNothingMore();
    expectNothingMore(&other);
}
