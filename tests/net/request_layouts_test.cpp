/*
 * Checks how the request decoders turn raw payload bytes into records: what they read at which
 * offset, and which lengths they refuse. For the layout tables, decodeWith wraps decoders of
 * different record types into one Decode signature, so that a single loop can run them and compare
 * flat lists of numbers. The other tests call their decoder directly and look at single fields.
 * Decoded pointers lead into the payload vector, which therefore has to outlive the record.
 */
#include "net/requests/request_layouts.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::vector<uint64_t>;

// Byte i is i + 1, so every field read little-endian at its own offset has a value of its own
// (a 32-bit field at offset 5 is 0x09080706).
Bytes counting(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = uint8_t(i + 1);
    return bytes;
}

uint64_t offsetIn(const Bytes& payload, const void* field) {
    return uint64_t(static_cast<const uint8_t*>(field) - payload.data());
}

// Decodes `payload` (exactly its own size, so that a read past it shows under ASan) and lists
// the fields read; pointers into the payload are listed as their offsets.
using Decode = std::function<bool(const Bytes& payload, Fields& fields)>;

// Record is named at each use rather than deduced, which lets a captureless lambda convert to the
// fieldsOf function pointer. Both pointers are captured by value, so the returned Decode refers to
// nothing local.
template <typename Record>
Decode decodeWith(bool (*decoder)(const uint8_t*, size_t, Record&),
                  Fields (*fieldsOf)(const Bytes&, const Record&)) {
    return [decoder, fieldsOf](const Bytes& payload, Fields& fields) {
        Record record;
        // A refusal returns before the record is read and leaves fields as it was, so fields mean
        // something only after a true result.
        if (!decoder(payload.data(), payload.size(), record)) return false;
        fields = fieldsOf(payload, record);
        return true;
    };
}

// Puts the setup values behind the given ones, whatever their place in the payload: the control
// row lists them last though their bytes start at offset 8.
Fields withSetup(Fields fields, const SetupPacket& s) {
    fields.insert(fields.end(), {s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength});
    return fields;
}

struct FixedLayout {
    const char* name;
    size_t fixedBytes; // the shortest payload the decoder takes
    Decode decode;
    Fields expected; // at `fixedBytes` + 3 bytes
};

const FixedLayout fixedLayouts[] = {
    {"bulk",
     13,
     decodeWith<BulkTransferRequest>(decodeBulkTransferRequest,
                                     [](const Bytes& p, const BulkTransferRequest& r) -> Fields {
                                         // length reads as 0x0d0c0b0a though only 3 bytes follow.
                                         // The decoder accepts that, and dataBytes tells what is
                                         // really there: 16 - 13 = 3.
                                         return {r.endpoint,          r.flags,
                                                 r.urbTypeOrStream,   r.length,
                                                 offsetIn(p, r.data), r.dataBytes};
                                     }),
     {0x04030201, 0x05, 0x09080706, 0x0d0c0b0a, 13, 3}},
    {"control",
     16,
     decodeWith<ControlTransferRequest>(decodeControlTransferRequest,
                                        [](const Bytes& p, const ControlTransferRequest& r) {
                                            return withSetup({r.endpoint, r.flags,
                                                              offsetIn(p, r.setupBytes),
                                                              offsetIn(p, r.data), r.dataBytes},
                                                             r.setup);
                                        }),
     {0x04030201, 0x08070605, 8, 16, 3, 0x09, 0x0a, 0x0c0b, 0x0e0d, 0x100f}},
    {"isochronous",
     17,
     decodeWith<IsoTransferRequest>(decodeIsoTransferRequest,
                                    [](const Bytes& p, const IsoTransferRequest& r) -> Fields {
                                        // total is read at offset 5 and packetCount at 13. A
                                        // packetCount of 0x11100f0e passes with 3 bytes behind it,
                                        // so the decoder leaves it to its caller to hold the count
                                        // against variableBytes.
                                        return {r.endpoint, r.total, r.packetCount,
                                                offsetIn(p, r.packetDescriptors), r.variableBytes};
                                    }),
     {0x04030201, 0x09080706, 0x11100f0e, 17, 3}},
    {"endpoint",
     4,
     decodeWith<EndpointRequest>(
         decodeEndpointRequest,
         [](const Bytes&, const EndpointRequest& r) -> Fields { return {r.endpoint}; }),
     {0x04030201}},
    {"port power",
     4,
     decodeWith<PortPowerPayload>(
         decodePortPowerPayload,
         [](const Bytes&, const PortPowerPayload& r) -> Fields { return {r.on}; }),
     {0x01}},
    {"hub control",
     8,
     decodeWith<HubControlPayload>(
         decodeHubControlPayload,
         [](const Bytes& p, const HubControlPayload& r) {
             return withSetup({offsetIn(p, r.data), r.dataBytes}, r.setup);
         }),
     {8, 3, 0x01, 0x02, 0x0403, 0x0605, 0x0807}},
    {"ignore",
     IGNORE_DEVICE_FIXED_BYTES,
     decodeWith<IgnoreDeviceRequest>(
         decodeIgnoreDeviceRequest,
         [](const Bytes&, const IgnoreDeviceRequest& r) -> Fields {
             // strlen needs serial to be terminated even when none was taken. Here the payload is
             // too short for the serial field, so flag and length are both 0.
             return {r.vendorId, r.productId, r.hasSerial, strlen(r.serial)};
         }),
     {0x0201, 0x0403, 0, 0}},
    {"relay switch",
     SKYLATCH_SWITCH_FIXED_BYTES,
     decodeWith<SkylatchSwitchRequest>(
         decodeSkylatchSwitchRequest,
         [](const Bytes&, const SkylatchSwitchRequest& r) -> Fields { return {r.on}; }),
     {1}},
};

TEST(RequestLayouts, FixedFieldsReadLittleEndianAndShortPayloadsRefused) {
    for (const FixedLayout& layout : fixedLayouts) {
        SCOPED_TRACE(layout.name);
        Fields fields;
        for (size_t length = 0; length < layout.fixedBytes; length++)
            EXPECT_FALSE(layout.decode(counting(length), fields)) << length << " bytes";
        EXPECT_TRUE(layout.decode(counting(layout.fixedBytes), fields));
        // Three extra bytes make the variable part visible, such as 3 data bytes at offset 13 for
        // bulk. This is an ASSERT because fields would otherwise still hold the list from the
        // decode before.
        ASSERT_TRUE(layout.decode(counting(layout.fixedBytes + 3), fields));
        EXPECT_EQ(fields, layout.expected);
    }
}

const Decode decodeConfiguration = decodeWith<SetConfigurationRequest>(
    decodeSetConfigurationRequest, [](const Bytes& p, const SetConfigurationRequest& r) -> Fields {
        return {r.configuration, r.interfaceCount, offsetIn(p, r.alternateSettings)};
    });

const Decode decodeStreams = decodeWith<StreamsRequest>(
    decodeStreamsRequest, [](const Bytes& p, const StreamsRequest& r) -> Fields {
        return {r.streamCount, r.endpointCount, offsetIn(p, r.endpoints)};
    });

// Payloads whose counts name bytes behind the fixed fields: refused unless those are there.
TEST(RequestLayouts, CountedFieldsMustBeInsideThePayload) {
    // Three settings need 2 + 3 = 5 bytes, and the refused row has 4. The 2^32 - 1 row catches a
    // sum made in 32 bits: 8 + 0xffffffff would wrap to 7 and seem to fit the 8 bytes present.
    struct Case {
        const char* name;
        const Decode& decode;
        Bytes payload;
        bool ok;
        Fields expected;
    } cases[] = {
        {"two settings", decodeConfiguration, {3, 2, 7, 9}, true, {3, 2, 2}},
        {"no settings", decodeConfiguration, {3, 0}, true, {3, 0, 2}},
        {"a setting missing", decodeConfiguration, {3, 3, 7, 9}, false, {}},
        {"no count", decodeConfiguration, {3}, false, {}},
        {"three endpoints",
         decodeStreams,
         {5, 0, 0, 0, 3, 0, 0, 0, 0x81, 0x82, 0x02},
         true,
         {5, 3, 8}},
        {"an endpoint missing", decodeStreams, {5, 0, 0, 0, 3, 0, 0, 0, 0x81, 0x82}, false, {}},
        {"count of 2^32 - 1", decodeStreams, {5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, false, {}},
        {"no endpoint count", decodeStreams, {5, 0, 0, 0, 0, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fields fields;
        EXPECT_EQ(c.decode(c.payload, fields), c.ok);
        if (c.ok) {
            EXPECT_EQ(fields, c.expected);
        }
    }
}

// The word 0x00000100 is not zero, yet on is 0, since only byte 0 counts. That byte is passed on
// unchanged: 2 stays 2 and does not become 1.
TEST(RequestLayouts, PortPowerCountsTheLowByteOnly) {
    struct Case {
        Bytes word;
        uint8_t on;
    } cases[] = {
        {{0, 1, 0, 0}, 0}, {{2, 0, 0, 0}, 2}, {{0, 0, 0, 1}, 0}, {{0xff, 0xff, 0, 0}, 0xff}};
    for (const Case& c : cases) {
        PortPowerPayload r;
        ASSERT_TRUE(decodePortPowerPayload(c.word.data(), c.word.size(), r));
        EXPECT_EQ(r.on, c.on);
    }
}

// The serial counts only with its whole field present and the has-serial byte set; its last
// byte is left for the terminating NUL.
TEST(RequestLayouts, IgnoreSerialNeedsItsWholeFieldAndItsFlag) {
    // The serial field ends at byte 133: 4 bytes of ids, 1 flag byte and 128 for the serial. One
    // byte less drops the serial, but the request is still accepted.
    struct Case {
        size_t length;
        uint8_t hasSerial;
        bool counted;
    } cases[] = {{133, 1, true}, {140, 1, true}, {132, 1, false}, {133, 0, false}, {4, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Filled without any NUL, so the 127 characters found below show that the decoder ends the
        // text itself.
        Bytes payload(c.length, 'S');
        if (c.length > 4) payload[4] = c.hasSerial;
        IgnoreDeviceRequest r;
        ASSERT_TRUE(decodeIgnoreDeviceRequest(payload.data(), payload.size(), r));
        EXPECT_EQ(r.hasSerial, c.counted);
        EXPECT_EQ(std::string(r.serial), c.counted ? std::string(127, 'S') : "");
    }
}

// A short hello still gives a usable record, in which a text with an incomplete field is null: 63
// bytes give neither text, 127 only the first, 128 both. The texts point into the payload and are
// not copies.
TEST(RequestLayouts, HelloTextsArePresentOnlyWithTheirWholeFields) {
    struct Case {
        size_t length;
        bool clientId;
        bool second;
    } cases[] = {{0, false, false},  {63, false, false}, {64, true, false},
                 {127, true, false}, {128, true, true},  {300, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes payload = counting(c.length);
        HelloRequest r;
        decodeHelloRequest(payload.data(), payload.size(), r);
        const char* texts = reinterpret_cast<const char*>(payload.data());
        EXPECT_EQ(r.clientIdText, c.clientId ? texts : nullptr);
        EXPECT_EQ(r.clientText2, c.second ? texts + HELLO_TEXT_BYTES : nullptr);
    }
}

} // namespace
