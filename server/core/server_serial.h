// The server's identity text, derived once at start-up from the hardware, and the source of
// random 16-byte identifiers.
#pragma once

#include "core/mutex.h"

#include <cstdint>
#include <optional>
#include <string>

// Written once by loadServerSerial before any thread exists, never changed afterwards.
extern char serverSerial[256];
// Held while serverSerial is copied into a message.
extern Mutex serverSerialMutex;

// True when `text` is non-empty and holds only '0' characters.
bool isAllZeros(const char* text);

// True for the interface names readMacSerial considers: names beginning with 'w', 'e' or
// "mlan", and names beginning with 'p' that hold no '.'; never "." or "..".
bool isNetInterfaceName(const char* name);

// Each reader gives no result for a missing or unreadable source or a missing marker.
// MAC of the first suitable interface in alphabetical order, without ':' (not all zeros).
std::optional<std::string> readMacSerial();
// DMI product uuid, else the DMI product serial without blanks (at most 36 characters).
std::optional<std::string> readDmiSerial();
// The <Serial> element of the ReadyNAS tool's system information.
std::optional<std::string> readNasSystemSerial();
// The value of the first "Serial" line of /proc/cpuinfo.
std::optional<std::string> readCpuSerial();
// The 12 bytes at offset 16 of the BeagleBone's I2C EEPROM.
std::optional<std::string> readEepromSerial();

// Chooses serverSerial by platformInfo.platformId, falling back to the MAC serial.
// Returns false when no serial can be found (main then logs and exits).
bool loadServerSerial();

// Fills `destination` (16 bytes) from the kernel's random uuid; on failure logs and leaves
// it unchanged.
void randomUuidBytes(uint8_t* destination);
