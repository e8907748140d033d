// DNS-SD advertisement of the server: an Avahi service file when the machine's Avahi daemon
// reads one, otherwise the built-in responder (mdnsThread) and its address watcher (ipChange).
#pragma once

#include <cstddef>
#include <string>

struct MdnsEngine;

// Start-up, after every service has started, when UseAVAHI is on.
void startDnssd();
// Shutdown, before the clients are removed, when UseAVAHI was on: deletes the service file, or
// stops and joins the responder.
void stopDnssd();

// DNSFriendlyName (default "Tessaralink USB Sharing"), " (SSL)" when SSLCert is set; at most
// 127 bytes, cut on a character boundary.
std::string dnssdInstanceName();
// "_ssl" when SSLCert is set, followed by MDNSServiceName (default "_tlusb._tcp"); at most 31
// characters.
std::string dnssdServiceType();
// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cutUtf8(const std::string& text, size_t limit);
// True when /etc/avahi/services exists and is a directory.
bool avahiServicesDirExists();

// Test seams: the responder's engine (null: avahi-core) and its pause between attempts (5 s).
void setMdnsEngineForTesting(const MdnsEngine* engine);
void setDnssdRetryPauseForTesting(int milliseconds);
