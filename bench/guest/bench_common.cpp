/*
 * Locates the USB device to measure and supplies the requests, expected bytes and cost figures
 * that the measuring loops use. findDevice has to succeed first, since the address, the bulk
 * endpoint, the packet size behind the expected pattern and the reference descriptor come from the
 * BenchDevice it fills. Checked completions then go through Meter::count, which takes the first
 * clock and process sample when the warm-up ends. Meter::finish takes the second sample, and
 * printResult works on the differences between the two.
 */
#include "bench_common.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool readNumber(const std::string& path, unsigned* value) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    bool ok = fscanf(f, "%u", value) == 1;
    fclose(f);
    return ok;
}

} // namespace

bool findDevice(const char* sysfsName, BenchDevice* device) {
    std::string base = std::string("/sys/bus/usb/devices/") + sysfsName;
    unsigned bus = 0, dev = 0;
    if (!readNumber(base + "/busnum", &bus) || !readNumber(base + "/devnum", &dev)) {
        fprintf(stderr, "tlbench: no USB device %s\n", sysfsName);
        return false;
    }
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, dev);
    device->node = node;
    // Only the digits count, run together in decimal: "3-1" gives 3, then 3 * 10 + 1 = 31.
    device->address = 0;
    for (const char* p = sysfsName; *p; p++)
        if (isdigit(static_cast<unsigned char>(*p)))
            device->address = device->address * 10 + (*p - '0');

    // The node reads as the device descriptor followed by the active configuration's.
    int fd = open(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "tlbench: cannot open %s: %s\n", node, strerror(errno));
        return false;
    }
    uint8_t raw[4096];
    ssize_t n = read(fd, raw, sizeof raw);
    close(fd);
    if (n < 18) {
        fprintf(stderr, "tlbench: short descriptors from %s\n", node);
        return false;
    }
    memcpy(device->descriptor, raw, 18);
    device->bulkIn = 0;
    // Each descriptor starts with its own length and then its type, so the length is the step to
    // the next one. A length below 2 ends the walk, as a 0 would keep it in place forever.
    for (ssize_t at = 18; at + 2 <= n && raw[at] >= 2; at += raw[at]) {
        // Type 5 is an endpoint, bit 0x80 of its address means IN, and 2 in the low attribute bits
        // means bulk. The at + 7 test keeps the packet size bytes inside what was read.
        if (raw[at + 1] == 5 && at + 7 <= n && (raw[at + 2] & 0x80) && (raw[at + 3] & 3) == 2) {
            device->bulkIn = raw[at + 2];
            device->maxPacket = uint16_t(raw[at + 4] | raw[at + 5] << 8);
            return true;
        }
    }
    fprintf(stderr, "tlbench: %s has no bulk IN endpoint\n", node);
    return false;
}

void controlSetup(const Row& row, uint8_t setup[8]) {
    const uint8_t descriptor[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}; // GET_DESCRIPTOR(device)
    // The size goes in the last two bytes, low byte first: 4096 becomes 0x00, 0x10.
    const uint8_t readTest[8] = {0xc0, 0x5c, 0, 0, 0, 0, uint8_t(row.size), uint8_t(row.size >> 8)};
    memcpy(setup, row.size == 18 ? descriptor : readTest, 8);
}

bool controlDataGood(const Row& row, const BenchDevice& device, const uint8_t* data,
                     uint32_t length) {
    // The read test returns whatever its buffer holds: only the length is known.
    if (length != row.size) return false;
    return row.size != 18 || !memcmp(data, device.descriptor, 18);
}

// The count restarts with each packet: at 512 bytes a packet, byte 511 is 511 % 63 = 7 and byte
// 512 is 0 again. maxPacket must not be 0 unless length is.
std::vector<uint8_t> sourcePattern(size_t length, uint16_t maxPacket) {
    std::vector<uint8_t> pattern(length);
    for (size_t i = 0; i < length; i++)
        pattern[i] = uint8_t((i % maxPacket) % 63);
    return pattern;
}

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

ProcessCost processCost(int pid) {
    ProcessCost cost{};
    if (pid <= 0) return cost;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return cost;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = tasks + "/" + entry->d_name;
        if (FILE* f = fopen((task + "/stat").c_str(), "r")) {
            char line[1024];
            if (fgets(line, sizeof line, f)) {
                // Fields after the command's closing parenthesis; utime and stime are 14 and 15.
                const char* p = strrchr(line, ')');
                unsigned long long utime = 0, stime = 0;
                // p + 2 steps over ") " to field 3; the eleven skipped fields, 3 to 13, lead to
                // utime and stime.
                if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                &utime, &stime) == 2)
                    cost.cpuTicks += utime + stime;
            }
            fclose(f);
        }
        if (FILE* f = fopen((task + "/status").c_str(), "r")) {
            char line[256];
            unsigned long long n;
            while (fgets(line, sizeof line, f))
                if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                    sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                    cost.switches += n;
            fclose(f);
        }
    }
    closedir(dir);
    return cost;
}

// With warmUp 8, the eighth completion starts the clock and the ninth is the first one counted.
// warmUp must be at least 1, because seen is already 1 at the first comparison.
void Meter::count(uint64_t delivered) {
    seen++;
    if (seen == warmUp) {
        start = monotonicSeconds();
        before = processCost(pid);
        return;
    }
    if (seen < warmUp) return;
    ops++;
    bytes += delivered;
}

// The warm-up test comes first because start is still 0 until the warm-up ends.
bool Meter::running(double seconds) const {
    return seen < warmUp || monotonicSeconds() - start < seconds;
}

void Meter::finish() {
    end = monotonicSeconds();
    after = processCost(pid);
}

void printResult(const char* mode, const Row& row, const Meter& meter) {
    double elapsed = meter.end - meter.start;
    // With nothing counted, the per-operation figures print as 0 instead of dividing by zero.
    double perOp = meter.ops ? 1.0 / double(meter.ops) : 0;
    // Milliseconds in a clock tick: at 100 ticks a second it is 10, so 50 ticks over 1000
    // operations print as 0.5 ms each.
    double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    printf("RESULT mode=%s row=%s size=%u depth=%u ops=%llu bytes=%llu seconds=%.3f "
           "ops_per_s=%.1f mib_per_s=%.2f cpu_ms_per_op=%.3f switches_per_op=%.2f\n",
           mode, row.kind == ROW_CONTROL ? "control" : "bulk", row.size, row.depth,
           (unsigned long long)meter.ops, (unsigned long long)meter.bytes, elapsed,
           elapsed > 0 ? double(meter.ops) / elapsed : 0,
           elapsed > 0 ? double(meter.bytes) / elapsed / 1048576.0 : 0,
           double(meter.after.cpuTicks - meter.before.cpuTicks) * tick * perOp,
           double(meter.after.switches - meter.before.switches) * perOp);
    fflush(stdout);
}
