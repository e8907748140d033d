// Transfer replies outside the pool: whichever way a reply was allocated, freeMessage gives it
// back the same way (the sanitizer build catches a block freed from the wrong start).
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "usb/engine/zero_copy.h"
#include "usb/usb_settings.h"

#include <gtest/gtest.h>

namespace {

struct ZeroCopySettings {
    ZeroCopySettings(bool bulk, bool iso) {
        usbSettings.enableBulkIntZeroCopy = bulk;
        usbSettings.enableIsoZeroCopy = iso;
    }
    ~ZeroCopySettings() {
        usbSettings.enableBulkIntZeroCopy = false;
        usbSettings.enableIsoZeroCopy = false;
    }
};

} // namespace

TEST(TransferReplyBuffer, RepliesAreFreedTheWayTheyWereAllocated) {
    struct Case {
        const char* name;
        bool bulk, iso;
        uint8_t type;
        bool pooled;
    } cases[] = {
        {"bulk off", false, false, MSG_BULK_TRANSFER_REPLY, false},
        {"bulk on", true, false, MSG_BULK_TRANSFER_REPLY, true},
        {"iso on", false, true, MSG_ISO_TRANSFER_REPLY, true},
        {"packed iso on", false, true, MSG_ISO_TRANSFER_PACKED_REPLY, true},
        {"iso setting leaves bulk alone", false, true, MSG_BULK_TRANSFER_REPLY, false},
        {"other types never", true, true, MSG_DEVICE_CONTROL_REPLY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZeroCopySettings settings(c.bulk, c.iso);
        // No device is listed: a pooled reply is the heap variant behind the pool's header.
        uint8_t* reply = newTransferReply(c.type, 100, 12, 114, 0x81);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(messageType(reply), c.type);
        EXPECT_EQ(messageSize(reply), 100u);
        for (uint32_t i = MESSAGE_RESERVED_OFFSET; i < MESSAGE_SIZE_OFFSET; i++)
            ASSERT_EQ(reply[i], 0) << "header byte " << i;
        for (uint32_t i = 0; i < 100; i++)
            ASSERT_EQ(messagePayload(reply)[i], 0) << "payload byte " << i;
        if (c.pooled) {
            const ZeroCopyBuffer* header = transferBufferHeader(reply - MESSAGE_SPARE_BYTES);
            EXPECT_EQ(header->mapped, 0);
            EXPECT_EQ(header->capacity, MESSAGE_SPARE_BYTES + MESSAGE_HEADER_SIZE + 100);
        }
        freeMessage(reply);
    }
}

// A bulk reply built by newMessage or copyMessage instead of newTransferReply is freed the
// same way as the others of its type.
TEST(TransferReplyBuffer, BulkRepliesFromAnyBuilderAreFreedAlike) {
    for (bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "bulk zero-copy on" : "bulk zero-copy off");
        ZeroCopySettings settings(bulk, false);
        uint8_t* made = newMessage(MSG_BULK_TRANSFER_REPLY, 64);
        ASSERT_NE(made, nullptr);
        for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(messagePayload(made)[i], 0);
        uint8_t* copy = copyMessage(made);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(messageSize(copy), 64u);
        freeMessage(made);
        freeMessage(copy);
    }
}
