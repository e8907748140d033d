// A simulated usbfs behind the daemon's UsbfsOps table, for tests on a machine without USB.
// Devices answer on their node path (or on any character node with their device numbers), and
// keep the kernel's rules: open, close (a node stays open while a dup of its descriptor is), get
// driver, disconnect, capabilities, GET_DESCRIPTOR control requests, claim and release port,
// interfaces and configurations (EBUSY while an interface is claimed or bound), resets, halts,
// streams, memory mappings, and URBs.
//
// URBs: each endpoint completes its URBs in submission order. A URB reaching the head of its
// endpoint's queue is handed to the device's responder, which answers it at once or holds it
// until the test completes it (no responder: every URB is held). The kernel's rules apply:
// iso URBs take 1-128 packets, a control URB's buffer holds the 8-byte setup packet and at
// least wLength bytes, a short IN URB with SHORT_NOT_OK ends with -EREMOTEIO, a failed bulk URB
// cancels the endpoint's continuation URBs (-ECONNRESET) and refuses further continuation
// submissions (EREMOTEIO) until a URB without the continuation flag, a discarded URB comes
// back with -ENOENT, an unplug gives every pending URB -ESHUTDOWN and then ENODEV, and poll
// reports POLLOUT while a URB is ready to reap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// A hub-class control request as a hub saw it.
struct SimHubRequest {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    bool operator==(const SimHubRequest&) const = default;
};

// One call of the UsbfsOps table as the simulator took it.
struct SimCall {
    std::string op;       // the UsbfsOps entry name: "open", "claimPort", "control", "munmap", ...
    std::string node;     // the device's node path; "?" for an unknown descriptor; "" for munmap
    std::string argument; // "" when the call records none, e.g. "w" (open), "3" (claimPort)
    bool operator==(const SimCall&) const = default;
    // "<op> <node>[ <argument>]", as calls() lists it.
    std::string text() const;
};
std::ostream& operator<<(std::ostream& out, const SimCall& call);

// A URB as the device saw it at submission.
struct SimSubmittedUrb {
    uint8_t type = 0;
    uint8_t endpoint = 0;
    uint32_t flags = 0;
    int32_t bufferLength = 0;
    int32_t numberOfPackets = 0; // isochronous
    uint32_t streamId = 0;       // bulk
    std::vector<uint32_t> packetLengths;
    // Control: the whole buffer (setup packet, then the data stage); OUT: the data.
    std::vector<uint8_t> bytes;
};

// How the device answers a URB. IN data is written to the buffer's start (control: after the
// setup packet; isochronous: at each packet's place), `data` first, then `fill` bytes.
struct SimUrbReply {
    bool hold = false; // stays pending until completeUrb, a discard or an unplug
    int32_t status = 0;
    int32_t actualLength = -1; // -1: the whole data stage
    int32_t errorCount = 0;
    std::vector<int32_t> packetActual; // isochronous, per packet; missing: the whole packet
    std::vector<int32_t> packetStatus;
    std::vector<uint8_t> data;
    uint8_t fill = 0xab;
};

// Runs under the simulator's lock: it must not call back into SimUsbfs.
using SimResponder = std::function<SimUrbReply(const SimSubmittedUrb&)>;

struct SimUsbDevice {
    std::string nodePath; // logical node path, e.g. /dev/bus/usb/001/005
    unsigned major = 189;
    unsigned minor = 0;
    std::vector<uint8_t> deviceDescriptor; // GET_DESCRIPTOR(device); empty: stalls
    std::vector<uint8_t> bos;              // GET_DESCRIPTOR(BOS); empty: stalls (EPIPE)
    unsigned interfaceCount = 1;
    std::map<unsigned, std::string> drivers; // interface -> bound kernel driver
    uint32_t capabilities = 0;
    // Ports, for hubs. A hub answers the hub-class control requests on its node: GET_STATUS
    // of the hub and of a port, the hub descriptor, SET/CLEAR_FEATURE of a port (PORT_POWER
    // switches status bit 0x0100, PORT_RESET enables a connected port); ports start powered
    // (0x0100) and nothing else; other requests, and ports 0 or above maxchild, stall (EPIPE).
    unsigned maxchild = 0;
    SimResponder responder;
};

class SimUsbfs {
  public:
    SimUsbfs();  // installs the simulated table
    ~SimUsbfs(); // restores production; closes and unmaps what is still open
    SimUsbfs(const SimUsbfs&) = delete;
    SimUsbfs& operator=(const SimUsbfs&) = delete;

    // A device added on a node path already in use takes the earlier one's place (a replug).
    void addDevice(const SimUsbDevice& device);
    // Pending URBs come back with -ESHUTDOWN; later calls on the device's descriptors fail
    // with ENODEV (reap once nothing is left to reap), opens with ENOENT.
    void unplug(const std::string& nodePath);
    // The next `count` calls of `op` (a UsbfsOps entry name: "open", "claimPort",
    // "submitUrb", ...) fail with `err`, after `skip` calls that go through.
    void failNext(const std::string& op, int err, int count = 1, int skip = 0);
    void setResponder(const std::string& nodePath, SimResponder responder);
    // Like the kernel's usbfs_memory_mb: bytes of URB buffers and mappings usbfs holds at once
    // (0: no limit); a submission or mapping beyond it fails with ENOMEM.
    void setMemoryBudget(uint64_t bytes);
    // Off: calls and submitted URBs are not kept, and responders see no URB bytes, so that a
    // benchmark's millions of URBs cost the simulator nothing that grows.
    void setRecording(bool on);

    // Answers the URB at the head of the endpoint's queue; false when none is pending.
    bool completeUrb(const std::string& nodePath, uint8_t endpoint, const SimUrbReply& reply);
    // URBs submitted and not yet answered, on one endpoint.
    size_t pendingUrbs(const std::string& nodePath, uint8_t endpoint) const;
    // Every URB submitted on the device so far, in order.
    std::vector<SimSubmittedUrb> submittedUrbs(const std::string& nodePath) const;
    // Waits (up to 20 s) until `count` URBs were submitted on the device; false on timeout.
    bool waitForSubmitted(const std::string& nodePath, size_t count) const;
    // Waits (up to 20 s) until `count` URBs are pending on the endpoint; false on timeout.
    bool waitForPending(const std::string& nodePath, uint8_t endpoint, size_t count) const;
    // Mappings made and not yet unmapped.
    size_t mappings() const;

    // Every call so far, in order, as records and as texts ("open /dev/bus/usb/001/001 w",
    // "claimPort /dev/bus/usb/001/001 3", "close /dev/bus/usb/001/001", "munmap 4096").
    std::vector<SimCall> callRecords() const;
    std::vector<std::string> calls() const;
    // The calls of one op, in order.
    std::vector<SimCall> callsOf(const std::string& op) const;
    // While `op` is paused, each of its calls (from any thread) waits on entry, before it is
    // recorded or its descriptor looked at. The simulator's destruction resumes them all.
    void pauseCalls(const std::string& op);
    void resumeCalls(const std::string& op);
    // Waits (up to 20 s) until `count` calls wait in a pause; false on timeout.
    bool waitForPausedCalls(size_t count) const;
    // Ports of the hub at `nodePath` claimed through descriptors still open.
    std::vector<unsigned> claimedPorts(const std::string& nodePath) const;
    // Descriptors open on the device at `nodePath`.
    int openCount(const std::string& nodePath) const;
    // Interfaces of the device claimed through descriptors still open.
    std::vector<unsigned> claimedInterfaces(const std::string& nodePath) const;
    // The device's configuration value as last set (-1: unconfigured; 1 at first).
    int configuration(const std::string& nodePath) const;

    // Hubs: a port's wPortStatus and wPortChange (ports count from 1).
    void setPortStatus(const std::string& nodePath, unsigned port, uint16_t status,
                       uint16_t change = 0);
    uint16_t portStatus(const std::string& nodePath, unsigned port) const;
    // SET_FEATURE(PORT_RESET) requests the port took.
    unsigned portResets(const std::string& nodePath, unsigned port) const;
    // Every hub-class request the hub got, in order.
    std::vector<SimHubRequest> hubRequests(const std::string& nodePath) const;
    // While paused, every hub-class control request (on any node) waits on entry, before its
    // descriptor is looked at, as if its caller were preempted just before the ioctl.
    void pauseHubRequests();
    void resumeHubRequests();
    // Waits (up to 20 s) until `count` requests wait in the pause; false on timeout.
    bool waitForPausedHubRequests(size_t count) const;
};
