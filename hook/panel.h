// The appliance panel's configuration file as the hooks read it: the board and hub port a
// device hangs off, the rule mappings of a port, event labels and IP lists.
#pragma once

#include "yaml/ydoc.h"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

struct PanelConfig {
    YDoc doc{};
    bool loaded = false; // the file loaded and its root is a mapping
};

struct PortMatch {
    YNode* board = nullptr;
    YNode* port = nullptr;
};

struct ClientAddress {
    int family = 0; // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
};

struct IpListResult {
    bool present = false;
    size_t count = 0;
    bool matched = false;
};

// Loads the panel file from hookPaths(); logs "cannot load %s: %s" when it is not usable.
void panelLoad(PanelConfig* panel);
void panelFree(PanelConfig* panel);

PortMatch panelFindPort(const YNode* root, bool loaded, const char* deviceName);
// Appends the mappings whose devPath equals `devPath`'s bytes, walking depth-first once.
void panelCollectRules(const YNode* node, const YNode* devPath,
                       std::unordered_set<const YNode*>& visited, std::vector<const YNode*>& rules);

// Labels cut to 63 bytes, written into a 64-byte buffer.
const char* panelHubLabel(const YNode* board, const char* fallback, char* buffer);
const char* panelPortLabel(const YNode* port, const char* fallback, char* buffer);

// A device's place on a loaded (or not loaded) panel: its board and port, null when not found,
// and their labels, empty when unknown.
struct PanelPlace {
    PortMatch match;
    char hub[64];
    char port[64];
};
PanelPlace panelPlaceOf(const PanelConfig& panel, const char* deviceName);

bool parseClientIp(const char* text, ClientAddress* out);
void ipListMatch(IpListResult* result, const YNode* list, const ClientAddress& address,
                 bool addressValid);
bool panelIsAdmin(const YNode* root, bool loaded, const char* listName, const char* address);

// The part of a device path after its last "/".
const char* deviceNameOf(const char* devicePath);
