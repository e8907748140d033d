/*
 * Checks that copying a device record into a snapshot loses nothing, and that descriptors are
 * copied only into a snapshot made with room for them. fullRecord builds a record with distinctive
 * values; each test passes it to snapshotDeviceLocked with one kind of snapshot or the other and
 * compares the two.
 */
#include "usb/devices/device_record.h"
#include "usb/devices/device_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// A record whose texts fill their fields to the last character, so that a snapshot field
// shorter than the record's would show as a cut text.
std::unique_ptr<DeviceRecord> fullRecord() {
    auto record = std::make_unique<DeviceRecord>();
    // The largest 32-bit value, so that a narrower address field in the snapshot would change it.
    record->address = 4294967295u;
    record->vendorId = 0xfedc;
    record->productId = 0xba98;
    // Each fill stops one byte short of the field and relies on the new record's last byte being
    // zero as the terminator.
    memset(record->manufacturer, 'm', sizeof record->manufacturer - 1);
    memset(record->product, 'p', sizeof record->product - 1);
    memset(record->serial, 's', sizeof record->serial - 1);
    memset(record->sysfsPath, 'y', sizeof record->sysfsPath - 1);
    // The first and last bytes are set, so a copy that stops short fails the memcmp.
    record->descriptors[0] = 18;
    record->descriptors[DEVICE_DESCRIPTORS_SIZE - 1] = 0xa5;
    return record;
}

TEST(DeviceSnapshot, CarriesTheRecordsFieldsWhole) {
    std::unique_ptr<DeviceRecord> record = fullRecord();
    DeviceSnapshot snapshot = snapshotWithDescriptors();
    snapshotDeviceLocked(*record, snapshot);

    EXPECT_EQ(snapshot.address, record->address);
    EXPECT_EQ(snapshot.vendorId, record->vendorId);
    EXPECT_EQ(snapshot.productId, record->productId);
    struct Text {
        const char* name;
        const char* copied;
        const char* original;
        size_t size;
    } texts[] = {
        {"manufacturer", snapshot.manufacturer, record->manufacturer, sizeof record->manufacturer},
        {"product", snapshot.product, record->product, sizeof record->product},
        {"serial", snapshot.serial, record->serial, sizeof record->serial},
        {"sysfsPath", snapshot.sysfsPath, record->sysfsPath, sizeof record->sysfsPath},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(std::string(t.copied), std::string(t.original)) << t.name;
        // Equal texts alone would also pass for two short ones; the length proves that the field
        // was full.
        EXPECT_EQ(strlen(t.copied), t.size - 1) << t.name;
    }
    ASSERT_TRUE(snapshot.descriptors);
    EXPECT_EQ(memcmp(snapshot.descriptors.get(), record->descriptors, DEVICE_DESCRIPTORS_SIZE), 0);
}

TEST(DeviceSnapshot, DescriptorsOnlyWhenAskedFor) {
    std::unique_ptr<DeviceRecord> record = fullRecord();
    // Made without a block, so the copy must leave the pointer empty and still fill the other
    // fields.
    DeviceSnapshot plain;
    snapshotDeviceLocked(*record, plain);
    EXPECT_FALSE(plain.descriptors);
    EXPECT_EQ(plain.vendorId, record->vendorId);

    // A block asked for but not yet filled reads as a device that has gone: all zero.
    DeviceSnapshot empty = snapshotWithDescriptors();
    ASSERT_TRUE(empty.descriptors);
    for (size_t i = 0; i < DEVICE_DESCRIPTORS_SIZE; i++)
        ASSERT_EQ(empty.descriptors[i], 0) << i;
}

} // namespace
