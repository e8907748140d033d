/*
 * Advertises the server over DNS-SD in one of two ways, chosen once in startDnssd. The first
 * choice is a service file for the Avahi daemon; if the platform, a setting, the missing directory
 * or a failed write rules it out, the built-in responder is started instead. Both ways take the
 * name, type and serial from the same helpers, so clients see the same service either way.
 * serviceFileWritten records the choice, and stopDnssd relies on it to undo the right one.
 */
#include "net/dnssd/dnssd.h"

#include "core/command_line.h"
#include "core/config_store.h"
#include "core/host_path.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/startup_settings.h"
#include "core/text.h"
#include "net/dnssd/mdns_responder.h"
#include "net/transport/network_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* SERVICE_FILE = "/etc/avahi/services/tlusbd.service";
constexpr const char* NOT_INSTALLED =
    "Linux AVAHI daemon not installed, using built-in mdns server instead";
// One DNS label; Avahi refuses a longer name, and a cut inside a character, outright.
constexpr size_t MAX_LABEL = 63;
constexpr size_t MAX_INSTANCE_NAME = 127;
constexpr size_t MAX_SERVICE_TYPE = 31;
constexpr size_t MAX_TXT = 255;
// Eight lines, the last without its line feed: name, protocol, type, port, serial.
constexpr const char* SERVICE_FILE_FORMAT =
    "<service-group>\n\t<name>%s</name>\n\t<service protocol=\"%s\">\n"
    "\t\t<type>%s</type>\n\t\t<port>%d</port>\n"
    "\t\t<txt-record>%s</txt-record>\n\t</service>\n</service-group>";

bool serviceFileWritten = false;

// Avahi reads the file as XML: a bare "&" or "<" would make it drop the whole file.
std::string xmlEscaped(const std::string& text) {
    // Escaping goes byte by byte, which leaves UTF-8 intact because bytes of multi-byte characters
    // never equal one of these five ASCII characters. "A&B" becomes "A&amp;B".
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string serialText() {
    // The copy is made while the lock is held, so the caller gets a private string that a later
    // change of the serial can't touch.
    MutexLock lock(serverSerialMutex);
    return cutUtf8(serverSerial, MAX_TXT);
}

std::string serviceFileText() {
    // The cut comes before the escaping: the limit applies to the name as Avahi decodes it, and
    // cutting afterwards could split an entity such as "&amp;" and spoil the XML.
    std::string name = xmlEscaped(cutUtf8(dnssdInstanceName(), MAX_LABEL));
    std::string type = xmlEscaped(dnssdServiceType());
    std::string serial = xmlEscaped(serialText());
    // Room for the format and every escaped value at its longest.
    std::vector<char> text(256 + name.size() + type.size() + serial.size());
    // snprintf returns the length without the terminating zero, which is just what the string
    // needs; a negative result becomes an empty text.
    int size = snprintf(text.data(), text.size(), SERVICE_FILE_FORMAT, name.c_str(),
                        commandLineOptions.preferIpv6 ? "ipv6" : "ipv4", type.c_str(),
                        int(advertisedPort), serial.c_str());
    return std::string(text.data(), size_t(std::max(size, 0)));
}

// Written beside the target and renamed over it, so Avahi never reads half a file.
bool writeServiceFile() {
    std::string target = hostPath(SERVICE_FILE);
    std::string temporary = target + ".tmp";
    // O_TRUNC clears whatever an interrupted earlier run may have left under the temporary name.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        logError("Error %d opening /etc/avahi/services/tlusbd.service, %s", err, errorText(err));
        return false;
    }
    std::string text = serviceFileText();
    size_t done = 0;
    int err = 0;
    // write may take only part of the text, so the loop continues from what is done. A result of
    // zero counts as EIO, since retrying it could loop forever.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    // The data is flushed before the rename, so that a crash can't leave the final name on an
    // empty file. Each step runs its check so that the first error is the one kept, and the
    // descriptor is closed even after a failure.
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(temporary.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        logError("Error %d writing /etc/avahi/services/tlusbd.service, %s", err, errorText(err));
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string cutUtf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte to be dropped. With limit 4 and "abcé" (five bytes), text[4] is
    // the second byte of "é", so end steps back to 3 and the result is "abc".
    size_t end = limit;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string dnssdInstanceName() {
    std::string name = getProperty("DNSFriendlyName", "Tessaralink USB Sharing").value_or("");
    if (startupSettings.sslCert) name += " (SSL)";
    return cutUtf8(name, MAX_INSTANCE_NAME);
}

std::string dnssdServiceType() {
    // The prefix joins the first label directly, without a dot: the defaults with SSL give
    // "_ssl_tlusb._tcp", 15 characters.
    std::string type = startupSettings.sslCert ? "_ssl" : "";
    type += getProperty("MDNSServiceName", "_tlusb._tcp").value_or("");
    return cutUtf8(type, MAX_SERVICE_TYPE);
}

bool avahiServicesDirExists() {
    struct stat info;
    return stat(hostPath("/etc/avahi/services").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void startDnssd() {
    serviceFileWritten = false;
    if (platformInfo.hasAvahiServices && getBoolPropertyOr("UseAVAHIServiceFile", "1")) {
        // The directory is tested first, so a machine without Avahi doesn't log an error about
        // opening the file.
        if (avahiServicesDirExists() && writeServiceFile()) {
            serviceFileWritten = true;
            return;
        }
        logInfo("%s", NOT_INSTALLED);
    }
    // The instance name may have up to 127 bytes, but the responder needs a single DNS label,
    // hence the second cut. The values are copied here, so later setting changes don't reach a
    // running responder.
    MdnsAdvert advert{cutUtf8(dnssdInstanceName(), MAX_LABEL), dnssdServiceType(), serialText(),
                      uint16_t(advertisedPort)};
    startResponder(advert);
}

void stopDnssd() {
    if (serviceFileWritten) {
        unlink(hostPath(SERVICE_FILE).c_str());
        serviceFileWritten = false;
        return;
    }
    stopResponder();
}
