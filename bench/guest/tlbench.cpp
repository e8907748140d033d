// tlbench: measures one row of device transfers inside the test bed, as a plain usbfs loop,
// through the daemon on loopback, or through the daemon's engine alone, and prints one RESULT
// line. scripts/bench drives it.
//
//   tlbench direct|daemon|engine --device SYSFSNAME --row bulk|control [--size BYTES] [--depth N]
//           (control: --size 18, the default, reads the device descriptor; other sizes read
//           SourceSink's control test buffer)
//           [--seconds S] [--port PORT] [--pid DAEMONPID]
//   tlbench usbip-attach --device SYSFSNAME
//   tlbench usbip-detach --device SYSFSNAME --port VHCIPORT
#include "bench_common.h"
#include "daemon_loop.h"
#include "engine_loop.h"
#include "usbfs_loop.h"
#include "usbip_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    fprintf(stderr, "usage: tlbench direct|daemon|engine --device SYSFSNAME --row bulk|control "
                    "[--size BYTES] [--depth N] [--seconds S] [--port PORT] [--pid DAEMONPID]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    const char* deviceName = nullptr;
    Row row{.kind = ROW_BULK_IN, .size = 16384, .depth = 1, .seconds = 3};
    int port = 7575, pid = 0;
    bool sized = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--device")
            deviceName = value;
        else if (key == "--row" && !strcmp(value, "bulk"))
            row.kind = ROW_BULK_IN;
        else if (key == "--row" && !strcmp(value, "control"))
            row.kind = ROW_CONTROL;
        else if (key == "--size")
            row.size = uint32_t(strtoul(value, nullptr, 0)), sized = true;
        else if (key == "--depth")
            row.depth = uint32_t(strtoul(value, nullptr, 0));
        else if (key == "--seconds")
            row.seconds = strtod(value, nullptr);
        else if (key == "--port")
            port = atoi(value);
        else if (key == "--pid")
            pid = atoi(value);
        else
            return usage();
    }
    if (mode == "usbip-attach" && deviceName) return usbipAttach(deviceName);
    if (mode == "usbip-detach" && deviceName) return usbipDetach(deviceName, port);
    if ((argc % 2) != 0 || !deviceName || row.depth == 0 || row.size == 0 ||
        (mode != "direct" && mode != "daemon" && mode != "engine"))
        return usage();
    if (row.kind == ROW_CONTROL) row.depth = 1, row.size = sized ? row.size : 18;
    if (row.kind == ROW_CONTROL && row.size > 65535) return usage();
    BenchDevice device;
    if (!findDevice(deviceName, &device)) return 1;
    if (mode == "engine") return runEngineLoop(deviceName, device, row);
    return mode == "direct" ? runUsbfsLoop(device, row) : runDaemonLoop(device, row, port, pid);
}
