// The built-in responder: mdnsThread registers the instance with the engine and keeps it
// registered across new IPv4 addresses, which its watcher thread (ipChange) reports.
#pragma once

#include <cstdint>
#include <string>

struct MdnsAdvert {
    std::string label; // the instance name, at most 63 bytes
    std::string type;  // "_tlusb._tcp" and the like
    std::string txt;   // the server serial
    uint16_t port;
};

// Starts mdnsThread (joinable) for `advert`.
void startResponder(const MdnsAdvert& advert);
// Asks the responder to stop, wakes it and joins it; nothing when it was not started.
void stopResponder();

// Registers the instance: 0, or the engine's error status (logged).
int registerDnssdService(const char* type, const char* txt, uint16_t port);
// The engine's registration callback.
void dnssdServiceCallback(int status);
