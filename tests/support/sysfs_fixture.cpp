/*
 * Builds a small USB device tree in a temporary root so that code reading sysfs finds directories,
 * attributes, links and device nodes laid out as Linux presents them. A FixtureDevice value
 * describes one device; addDevice turns it into files and remembers its directory in
 * `directories`, which later lookups by name go through, so a parent has to be added before its
 * children. The driver's bind file and drivers_probe are FIFOs instead of plain files. A Recorder
 * thread drains each one, and bindWrites and probeWrites hand out the text collected since their
 * previous call.
 */
#include "sysfs_fixture.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Logical path of the host controller; devices with no parent, such as root hubs, get their
// directory directly below it.
constexpr char CONTROLLER[] = "/sys/devices/pci0000:00/0000:00:14.0";

// Four zero-padded digits and a newline, as sysfs prints ids: 0x46d gives "046d\n".
std::string hex4(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "%04x\n", value);
    return text;
}

std::string decimal(unsigned value) {
    return std::to_string(value) + "\n";
}

// A path from directory `from` to `to`, both logical and absolute.
std::string relativePath(const std::string& from, const std::string& to) {
    // Link targets are relative so that they resolve inside the temporary tree; an absolute /sys
    // target would lead to the machine's real sysfs. From /sys/bus/usb/devices to /sys/devices/x
    // the common part is /sys, so the result is ../../../devices/x.
    return fs::path(to).lexically_relative(fs::path(from)).string();
}

} // namespace

// Takes every write to a FIFO, as the kernel file it stands for would. The recorder holds the
// FIFO open for reading and writing from its construction until it has unlinked the FIFO, so a
// writer always meets a reader: an open never blocks and a write never fails with EPIPE (whose
// SIGPIPE would end the test program). Teardown wakes the reader through an eventfd and never
// writes into the FIFO itself: a wake-up written there could find the reader just closed.
struct SysfsFixture::Recorder {
    std::string fifo;
    int fd = -1;
    int wake = -1;
    std::thread thread;
    // Guards `data`, which the reader thread appends to and text() searches and trims.
    std::mutex mutex;
    std::condition_variable arrived;
    std::string data;

    explicit Recorder(std::string path) : fifo(std::move(path)) {
        if (mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
        fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        wake = eventfd(0, EFD_CLOEXEC);
        if (fd < 0 || wake < 0) {
            ADD_FAILURE() << "cannot open " << fifo;
            // The thread stays unstarted here, which the destructor recognises by joinable(); it
            // then skips the wake-up and closes only the descriptors that did open.
            return;
        }
        // Started last, when both descriptors are set, because run() polls them without a lock.
        thread = std::thread([this] { run(); });
    }
    ~Recorder() {
        // Late openers find nothing instead of a FIFO without a reader.
        unlink(fifo.c_str());
        if (thread.joinable()) {
            uint64_t one = 1;
            if (write(wake, &one, sizeof one) != sizeof one) ADD_FAILURE() << "eventfd write";
            // The join has to come before the closes below, since the thread may still be in poll
            // or read on these descriptors.
            thread.join();
        }
        if (fd >= 0) close(fd);
        if (wake >= 0) close(wake);
    }
    void run() {
        for (;;) {
            pollfd ready[] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                ADD_FAILURE() << "poll " << fifo;
                return;
            }
            // The wake-up is looked at before the FIFO, so teardown ends the loop even while data
            // is waiting; bytes not yet read by then are dropped.
            if (ready[1].revents) return;
            char buffer[512];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            data.append(buffer, static_cast<size_t>(n));
            arrived.notify_all();
        }
    }
    // Writes a newline (never part of what the daemon writes) behind everything written so
    // far and waits for it: what came before it has then all been read.
    std::string text() {
        // The mutex is not held yet, so the reader is free to append. A FIFO keeps its order, so
        // once the newline shows up in `data`, the bytes written before it are there too.
        if (write(fd, "\n", 1) != 1) ADD_FAILURE() << "cannot write " << fifo;
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(30),
                              [&] { return data.find('\n') != std::string::npos; }))
            ADD_FAILURE() << "no marker from " << fifo;
        size_t marker = data.find('\n');
        // With "1-1.4" written beforehand, `data` is "1-1.4\n" and the marker is at 5: five
        // characters are returned and six erased, so the next call starts afresh. Several writes
        // between two calls come back joined, with nothing between them.
        std::string before = data.substr(0, marker);
        // After a timeout the marker is npos: substr has returned everything, and npos is passed
        // on unchanged to erase everything, since npos + 1 would wrap to 0 and erase nothing.
        data.erase(0, marker == std::string::npos ? marker : marker + 1);
        return before;
    }
};

// The parent stays unset, which makes addDevice place the hub directly under the controller. The
// name has no dash, so its devpath becomes "0".
FixtureDevice fixtureRootHub(unsigned bus, unsigned ports) {
    FixtureDevice hub;
    hub.name = "usb" + std::to_string(bus);
    hub.busnum = bus;
    hub.devnum = 1;
    hub.vendor = 0x1d6b;
    hub.product = 0x0002;
    hub.bcdDevice = 0x0618;
    hub.deviceClass = 9;
    hub.protocol = 1;
    hub.manufacturer = "Linux 6.1.0 xhci-hcd";
    hub.productName = "xHCI Host Controller";
    hub.serial = "0000:00:14.0";
    hub.maxchild = ports;
    hub.interfaceClass = 9;
    return hub;
}

// `parent` must name a device already added, because addDevice looks its directory up. Bus number
// and serial keep the defaults of FixtureDevice.
FixtureDevice fixtureHub(const std::string& name, const std::string& parent, unsigned devnum,
                         unsigned ports) {
    FixtureDevice hub;
    hub.name = name;
    hub.parent = parent;
    hub.devnum = devnum;
    hub.vendor = 0x05e3;
    hub.product = 0x0610;
    hub.bcdDevice = 0x0932;
    hub.deviceClass = 9;
    hub.protocol = 1;
    hub.manufacturer = "GenesysLogic";
    hub.productName = "USB2.1 Hub";
    hub.maxchild = ports;
    hub.interfaceClass = 9;
    return hub;
}

// Produces the device descriptor followed by one configuration with its interfaces, the layout of
// the sysfs descriptors file. Multi-byte fields are little-endian, so vendor 0x046d becomes 6d 04.
// Interfaces are numbered from 0 and have no endpoints.
std::vector<uint8_t> fixtureDescriptors(const FixtureDevice& d) {
    std::vector<uint8_t> bytes = {18,
                                  1,
                                  static_cast<uint8_t>(d.bcdUsb),
                                  static_cast<uint8_t>(d.bcdUsb >> 8),
                                  d.deviceClass,
                                  d.subClass,
                                  d.protocol,
                                  64,
                                  static_cast<uint8_t>(d.vendor),
                                  static_cast<uint8_t>(d.vendor >> 8),
                                  static_cast<uint8_t>(d.product),
                                  static_cast<uint8_t>(d.product >> 8),
                                  static_cast<uint8_t>(d.bcdDevice),
                                  static_cast<uint8_t>(d.bcdDevice >> 8),
                                  1,
                                  2,
                                  3,
                                  1};
    // The configuration's total length counts its own 9 bytes and 9 for each interface: two
    // interfaces give 27, and the whole result is 18 + 27 = 45 bytes. Adding endpoint descriptors
    // would have to raise this sum as well.
    unsigned total = 9 + 9 * d.interfaces;
    std::vector<uint8_t> configuration = {9,
                                          2,
                                          static_cast<uint8_t>(total),
                                          static_cast<uint8_t>(total >> 8),
                                          static_cast<uint8_t>(d.interfaces),
                                          1,
                                          0,
                                          0xa0,
                                          50};
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    for (unsigned i = 0; i < d.interfaces; i++) {
        std::vector<uint8_t> interface = {9, 4, static_cast<uint8_t>(i), 0, 0, d.interfaceClass, 0,
                                          0, 0};
        bytes.insert(bytes.end(), interface.begin(), interface.end());
    }
    return bytes;
}

SysfsFixture::SysfsFixture() {
    fakeRoot.makeDirectory(CONTROLLER);
    fakeRoot.makeDirectory("/sys/bus/usb/devices");
    fakeRoot.makeDirectory("/sys/bus/usb/drivers/usb");
    fakeRoot.writeFile("/sys/bus/usb/drivers_autoprobe", "1\n");
    // The directories above must exist by now, as mkfifo does not create missing parents.
    bind = std::make_unique<Recorder>(fakeRoot.path("/sys/bus/usb/drivers/usb/bind"));
    probe = std::make_unique<Recorder>(fakeRoot.path("/sys/bus/usb/drivers_probe"));
}

SysfsFixture::~SysfsFixture() {
    // Both recorders are stopped while the tree still exists, because their destructors unlink the
    // FIFOs inside it.
    bind.reset();
    probe.reset();
}

std::string SysfsFixture::scanPath(const std::string& name) {
    return "/sys/bus/usb/devices/" + name;
}

// Numbers are padded to three digits, as in /dev/bus/usb/001/005; kernelUevent's DEVNAME has the
// same form without "/dev/".
std::string SysfsFixture::nodePath(unsigned busnum, unsigned devnum) {
    char path[64];
    snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", busnum, devnum);
    return path;
}

std::string SysfsFixture::kernelUevent(const FixtureDevice& d) {
    char text[512];
    // The minor number gives each bus 128 slots, with buses and devices counted from 1: bus 2,
    // device 5 gives 128 + 5 - 1 = 132. PRODUCT is hex without padding, so vendor 0x046d reads
    // "46d" here but "046d" in idVendor.
    snprintf(text, sizeof text,
             "MAJOR=189\nMINOR=%u\nDEVNAME=bus/usb/%03u/%03u\nDEVTYPE=usb_device\nDRIVER=usb\n"
             "PRODUCT=%x/%x/%x\nTYPE=%u/%u/%u\nBUSNUM=%03u\nDEVNUM=%03u\n",
             (d.busnum - 1) * 128 + d.devnum - 1, d.busnum, d.devnum, d.vendor, d.product,
             d.bcdDevice, d.deviceClass, d.subClass, d.protocol, d.busnum, d.devnum);
    return text;
}

std::string SysfsFixture::kernelPath(const std::string& name) const {
    for (const auto& [known, directory] : directories) {
        // Drops the leading "/sys", leaving the path in the form the kernel uses for it,
        // "/devices/...". Callers here put "/sys" back when they need the directory.
        if (known == name) return directory.substr(4);
    }
    ADD_FAILURE() << "no fixture device " << name;
    return {};
}

std::string SysfsFixture::addDevice(const FixtureDevice& d) {
    std::string parentDirectory = CONTROLLER;
    // Children nest inside their parent's directory, so 1-1.4 behind 1-1 ends up below 1-1's
    // directory.
    if (!d.parent.empty()) parentDirectory = "/sys" + kernelPath(d.parent);
    std::string directory = parentDirectory + "/" + d.name;
    directories.emplace_back(d.name, directory);

    auto attribute = [&](const std::string& file, const std::string& content) {
        fakeRoot.writeFile(directory + "/" + file, content);
    };
    attribute("idVendor", hex4(d.vendor));
    attribute("idProduct", hex4(d.product));
    attribute("bcdDevice", hex4(d.bcdDevice));
    attribute("speed", d.speed + "\n");
    attribute("busnum", decimal(d.busnum));
    attribute("devnum", decimal(d.devnum));
    char code[8];
    snprintf(code, sizeof code, "%02x\n", d.deviceClass);
    attribute("bDeviceClass", code);
    snprintf(code, sizeof code, "%02x\n", d.subClass);
    attribute("bDeviceSubClass", code);
    snprintf(code, sizeof code, "%02x\n", d.protocol);
    attribute("bDeviceProtocol", code);
    attribute("bNumConfigurations", "1\n");
    attribute("bConfigurationValue", "1\n");
    attribute("maxchild", decimal(d.maxchild));
    attribute("version", d.version + "\n");
    // devpath is the part of the name after the dash: "1-1.4" gives "1.4", while a root hub such
    // as "usb1" has no dash and gives "0".
    attribute("devpath", d.name.find('-') == std::string::npos
                             ? "0\n"
                             : d.name.substr(d.name.find('-') + 1) + "\n");
    // A string the device lacks gets no file at all, rather than an empty one, as in real sysfs.
    if (d.manufacturer) attribute("manufacturer", *d.manufacturer + "\n");
    if (d.productName) attribute("product", *d.productName + "\n");
    if (d.serial) attribute("serial", *d.serial + "\n");
    std::vector<uint8_t> descriptors = d.descriptors ? *d.descriptors : fixtureDescriptors(d);
    // Built from iterators because descriptors contain zero bytes, at which a C string would end.
    attribute("descriptors", std::string(descriptors.begin(), descriptors.end()));
    attribute("uevent", d.uevent ? *d.uevent : kernelUevent(d));
    fakeRoot.makeSymlink(directory + "/driver",
                         relativePath(directory, "/sys/bus/usb/drivers/usb"));
    // The flat entry under /sys/bus/usb/devices is what a scan lists; it points to the nested
    // directory.
    fakeRoot.makeSymlink(scanPath(d.name), relativePath("/sys/bus/usb/devices", directory));

    for (unsigned i = 0; i < d.interfaces; i++) {
        // Interface names carry the configuration value, 1 here to match bConfigurationValue: the
        // first interface of 1-1.4 is "1-1.4:1.0".
        std::string interfaceName = d.name + ":1." + std::to_string(i);
        std::string interfaceDirectory = directory + "/" + interfaceName;
        char text[128];
        snprintf(text, sizeof text, "DEVTYPE=usb_interface\nPRODUCT=%x/%x/%x\nTYPE=%u/%u/%u\n",
                 d.vendor, d.product, d.bcdDevice, d.deviceClass, d.subClass, d.protocol);
        fakeRoot.writeFile(interfaceDirectory + "/uevent", text);
        snprintf(code, sizeof code, "%02x\n", d.interfaceClass);
        fakeRoot.writeFile(interfaceDirectory + "/bInterfaceClass", code);
        fakeRoot.makeSymlink(scanPath(interfaceName),
                             relativePath("/sys/bus/usb/devices", interfaceDirectory));
    }
    // An empty ordinary file stands in for the character device; only its presence and its mode
    // come from here.
    if (d.node) fakeRoot.writeFile(nodePath(d.busnum, d.devnum), "", 0664);
    return directory;
}

// The name must be one that addDevice was given. Removing the directory also takes the devices
// nested in it. The entry in `directories` and the file under /dev stay, so kernelPath still
// answers for the name afterwards.
void SysfsFixture::removeDevice(const std::string& name) {
    std::string directory = "/sys" + kernelPath(name);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fakeRoot.path("/sys/bus/usb/devices"))) {
        std::string entryName = entry.path().filename().string();
        // The colon keeps the match to the device's own interfaces: removing "1-1" takes "1-1:1.0"
        // but leaves "1-1.4".
        if (entryName == name || entryName.starts_with(name + ":"))
            fs::remove(entry.path(), ignored);
    }
    fs::remove_all(fakeRoot.path(directory), ignored);
}

// Reads the file as it is now, so a custom uevent given to addDevice comes back too; a missing
// file gives an empty string.
std::string SysfsFixture::uevent(const std::string& name) const {
    std::ifstream file(fakeRoot.path("/sys" + kernelPath(name) + "/uevent"));
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Waits for the recorder to catch up and empties it, so a second call without new writes returns
// "".
std::string SysfsFixture::bindWrites() {
    return bind->text();
}

std::string SysfsFixture::probeWrites() {
    return probe->text();
}
