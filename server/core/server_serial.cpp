/*
 * Derives the machine's identity text from the hardware source that suits the platform, and turns
 * the kernel's random uuid text into bytes. loadServerSerial asks selectSerial, which picks a
 * reader by platform, falls back to a network address when the result is unusable, and replaces
 * certain known values from a second source. The readers reach their files through hostPath and
 * report failure as an empty optional, so selectSerial can try the next source without knowing
 * what went wrong.
 */
#include "core/server_serial.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <vector>

char serverSerial[256];
Mutex serverSerialMutex;

namespace {

FILE* openHostFile(const char* logicalPath) {
    // The "e" sets close-on-exec, so a child started meanwhile does not inherit the file.
    return fopen(hostPath(logicalPath).c_str(), "re");
}

// One line as fgets gives it, newline included, at most `limit` characters; none when
// nothing can be read.
std::optional<std::string> readLine(FILE* file, size_t limit) {
    // fgets counts the terminating NUL in its size, hence one character more than the limit.
    std::vector<char> line(limit + 1);
    if (!fgets(line.data(), static_cast<int>(line.size()), file)) return std::nullopt;
    return std::string(line.data());
}

bool isUsable(const std::optional<std::string>& serial) {
    return serial && !serial->empty() && !isAllZeros(serial->c_str());
}

// DMI uuids that firmware writers leave at their template values, shared by many machines.
bool isPlaceholderDmiSerial(const std::string& serial) {
    return serial == "03000200-0400-0500-0006-000700080009" ||
           serial == "00020003-0004-0005-0006-000700080009" || serial == "123456789";
}

// Raspberry Pi Ethernet vendor prefixes: such a board's CPU serial names it better.
bool isRaspberryPiMac(const std::string& serial) {
    return serial.starts_with("b827eb") || serial.starts_with("dca632");
}

std::optional<std::string> selectSerial() {
    std::optional<std::string> serial;
    std::optional<std::string> macText;
    switch (platformInfo.platformId) {
    case PLATFORM_DESKTOP:
        serial = readDmiSerial();
        // Read early so that it can stand in for a placeholder uuid below; on the other platforms
        // macText stays empty.
        macText = readMacSerial();
        break;
    case PLATFORM_BEAGLEBONE:
        serial = readEepromSerial();
        break;
    case PLATFORM_READYNAS:
        serial = readNasSystemSerial();
        break;
    case PLATFORM_RASPBERRY_PI:
        serial = readCpuSerial();
        break;
    default:
        serial = readMacSerial();
        break;
    }
    // An all-zero reading is discarded here even if no MAC turns up, so the outcome is then no
    // serial rather than zeros.
    if (!isUsable(serial)) serial = readMacSerial();
    if (!serial || serial->empty()) return std::nullopt;
    // Without a MAC the placeholder is kept, because a shared serial still lets start-up go on.
    if (platformInfo.platformId == PLATFORM_DESKTOP && isPlaceholderDmiSerial(*serial) && macText)
        serial = macText;
    // PLATFORM_LINUX took the default branch, so the serial is a MAC without colons:
    // b8:27:eb:01:02:03 arrives as b827eb010203, the form the prefixes are written in. An unusable
    // CPU serial leaves the MAC in place.
    if (platformInfo.platformId == PLATFORM_LINUX && isRaspberryPiMac(*serial)) {
        std::optional<std::string> cpuSerial = readCpuSerial();
        if (isUsable(cpuSerial)) serial = cpuSerial;
    }
    return serial;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes of a uuid text; false when it is not 32 hex digits with optional dashes.
bool parseUuid(const char* text, size_t length, uint8_t* bytes) {
    // Digits are taken in pairs and dashes are skipped only between pairs: "3f" gives 3 << 4 | 15
    // = 63, while "3-" fails because a dash has no hex value. On false, `bytes` may already be
    // partly written.
    size_t count = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '-') continue;
        // Stops a lone last digit from reading past the text, and a 17th pair from writing past
        // the 16 bytes.
        if (i + 1 >= length || count == 16) return false;
        int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[count++] = static_cast<uint8_t>(high << 4 | low);
        ++i;
    }
    return count == 16;
}

} // namespace

bool isAllZeros(const char* text) {
    // Without this test an empty text would pass the loop and count as zeros.
    if (!*text) return false;
    for (; *text; ++text) {
        if (*text != '0') return false;
    }
    return true;
}

bool isNetInterfaceName(const char* name) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    if (name[0] == 'w' || name[0] == 'e') return true;
    if (strncmp(name, "mlan", 4) == 0) return true;
    // So "p2p1" is taken and "p2p1.100" is not; the dot matters only for names beginning with 'p'.
    return name[0] == 'p' && !strchr(name, '.');
}

std::optional<std::string> readMacSerial() {
    DIR* dir = opendir(hostPath("/sys/class/net").c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (isNetInterfaceName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the same set of interfaces give the same serial at
    // each start, eth0 before wlan0.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = "/sys/class/net/" + name + "/address";
        FILE* file = openHostFile(path.c_str());
        if (!file) continue;
        std::optional<std::string> line = readLine(file, 31);
        fclose(file);
        if (!line) continue;
        // "aa:bb:cc:dd:ee:ff" and its newline become "aabbccddeeff".
        std::erase_if(*line, [](char c) { return c == ':' || c == '\n'; });
        if (!line->empty() && !isAllZeros(line->c_str())) return line;
    }
    return std::nullopt;
}

std::optional<std::string> readDmiSerial() {
    // Once this file opens, its content decides the result, even if the read fails; the product
    // serial is consulted only when it cannot be opened.
    if (FILE* file = openHostFile("/sys/class/dmi/id/product_uuid")) {
        std::optional<std::string> uuid = readLine(file, 253);
        fclose(file);
        if (uuid && uuid->back() == '\n') uuid->pop_back();
        return uuid;
    }
    FILE* file = openHostFile("/sys/class/dmi/id/product_serial");
    if (!file) return std::nullopt;
    std::optional<std::string> serial = readLine(file, 253);
    fclose(file);
    if (!serial) return std::nullopt;
    std::erase(*serial, ' ');
    // With no line break or tab the search gives npos, and min then keeps the full length.
    serial->resize(std::min(serial->find_first_of("\r\n\t"), serial->size()));
    if (serial->size() > 36) serial->resize(36);
    return serial;
}

std::optional<std::string> readNasSystemSerial() {
    std::string tool = hostPath("/usr/bin/rn_nml");
    const char* argv[] = {tool.c_str(), "-g", "systeminfo", nullptr};
    std::string output;
    int status;
    if (spawnAndRead(argv, output, &status) != 0) return std::nullopt;
    static constexpr std::string_view open = "<Serial>", close = "</Serial>";
    std::string_view rest = output;
    while (!rest.empty()) {
        // Read the way a 254-byte line buffer reads: a long line comes in pieces.
        size_t newline = rest.find('\n');
        // 253 characters are what a 254-byte buffer holds beside its NUL, so a 300-character line
        // is searched as 253 and then 47. The element is found only when both tags lie in the same
        // piece.
        size_t length = std::min<size_t>(newline == rest.npos ? rest.size() : newline + 1, 253);
        std::string_view piece = rest.substr(0, length);
        rest.remove_prefix(length);
        size_t begin = piece.find(open);
        if (begin == std::string_view::npos) continue;
        begin += open.size();
        size_t end = piece.find(close, begin);
        if (end != std::string_view::npos) return std::string(piece.substr(begin, end - begin));
    }
    return std::nullopt;
}

std::optional<std::string> readCpuSerial() {
    FILE* file = openHostFile("/proc/cpuinfo");
    if (!file) return std::nullopt;
    std::optional<std::string> serial;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, file) >= 0) {
        if (!strstr(line, "Serial")) continue;
        // The value follows ": "; a short or malformed line gives what is there, nothing more.
        if (const char* colon = strchr(line, ':')) {
            std::string_view value(colon + 1);
            // "Serial : 00ab" leaves " 00ab" after the colon, and dropping one character gives
            // "00ab". A newline right after the colon is kept for the search below, which then
            // yields an empty serial that isUsable rejects.
            if (!value.empty() && value.front() != '\n') value.remove_prefix(1);
            serial = std::string(value.substr(0, value.find('\n')));
        }
        break;
    }
    // getline allocates and grows this buffer; it must be freed even when no line matched.
    free(line);
    fclose(file);
    return serial;
}

std::optional<std::string> readEepromSerial() {
    FILE* file = openHostFile("/sys/bus/i2c/devices/0-0050/eeprom");
    if (!file) return std::nullopt;
    char bytes[12];
    bool complete =
        fseek(file, 16, SEEK_SET) == 0 && fread(bytes, 1, sizeof bytes, file) == sizeof bytes;
    fclose(file);
    if (!complete) return std::nullopt;
    // The 12 bytes carry no guaranteed terminator, so the length ends at the first NUL or at 12.
    return std::string(bytes, strnlen(bytes, sizeof bytes));
}

bool loadServerSerial() {
    std::optional<std::string> serial = selectSerial();
    if (!serial) return false;
    copyText(serverSerial, serial->c_str());
    return true;
}

void randomUuidBytes(uint8_t* destination) {
    FILE* file = openHostFile("/proc/sys/kernel/random/uuid");
    if (!file) {
        logError("Error opening uuid generator");
        return;
    }
    // 32 digits and 4 dashes; the newline that follows is left unread.
    char text[36];
    // Parsing goes to a local array because parseUuid can fail halfway, and the destination must
    // then stay as it was.
    uint8_t bytes[16];
    if (fread(text, 1, sizeof text, file) != sizeof text || !parseUuid(text, sizeof text, bytes))
        logError("Error obtaining generated uuid");
    else
        memcpy(destination, bytes, sizeof bytes);
    fclose(file);
}
