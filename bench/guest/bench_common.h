// What the two loops of tlbench share: the row being measured, the gadget's data pattern, the
// device's descriptors, timing and the result line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum RowKind { ROW_BULK_IN, ROW_CONTROL };

struct Row {
    RowKind kind;
    // Bytes per request. Control rows: 18 asks for the device descriptor, any other size
    // SourceSink's vendor read test (0x5c), which answers up to its ep0 buffer (4096 bytes).
    uint32_t size;
    uint32_t depth; // requests in flight
    double seconds; // measured time, after the warm-up
};

// The device as the guest's sysfs and usbfs node show it.
struct BenchDevice {
    std::string node;   // /dev/bus/usb/BBB/DDD
    uint32_t address;   // the daemon's address for it: the digits of the sysfs name
    uint8_t bulkIn;     // first bulk IN endpoint
    uint16_t maxPacket; // of that endpoint
    uint8_t descriptor[18];
};

// Fills `device` from the sysfs name (e.g. "3-1"); prints why and returns false on failure.
bool findDevice(const char* sysfsName, BenchDevice* device);

// A control row's setup packet, and whether its reply data is right.
void controlSetup(const Row& row, uint8_t setup[8]);
bool controlDataGood(const Row& row, const BenchDevice& device, const uint8_t* data,
                     uint32_t length);

// The SourceSink source's pattern: every max-packet piece counts 0, 1, ... 62, 0, ...
std::vector<uint8_t> sourcePattern(size_t length, uint16_t maxPacket);

double monotonicSeconds();

// CPU ticks and context switches of every thread of a process (0 when pid is 0 or unreadable);
// measured on the process that drives the device: the daemon, or tlbench for the plain loop.
struct ProcessCost {
    uint64_t cpuTicks;
    uint64_t switches;
};
ProcessCost processCost(int pid);

// Counts completions; the first `warmUp` are not measured.
struct Meter {
    uint64_t warmUp;
    uint64_t seen = 0;
    uint64_t ops = 0;
    uint64_t bytes = 0;
    double start = 0;
    double end = 0;
    int pid = 0;
    ProcessCost before{};
    ProcessCost after{};

    void count(uint64_t delivered);
    bool running(double seconds) const;
    void finish();
};

// One "RESULT key=value ..." line on stdout.
void printResult(const char* mode, const Row& row, const Meter& meter);
