/*
 * Reads the panel's YAML file and answers two questions from it: where a device is plugged in, and
 * whether a client address is on a configured list. panelLoad must run first, and its loaded flag
 * guards later lookups against an unusable root. Ports and rules are returned as pointers into the
 * loaded document, so they are valid only until panelFree. Address checks turn the client's text
 * and the list's entries into a family with bytes, then compare the leading bits.
 */
#include "panel.h"

#include "hook_env.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>

void panelLoad(PanelConfig* panel) {
    // Cleared first so that each early return leaves the panel marked unusable.
    panel->loaded = false;
    const char* path = hookPaths().panel.c_str();
    if (ydocLoadFile(&panel->doc, path) < 0) {
        hookLog(LOG_ERR, "cannot load %s: %s", path, panel->doc.error);
        return;
    }
    if (!panel->doc.root || panel->doc.root->type != YTYPE_MAP) {
        hookLog(LOG_ERR, "cannot load %s: %s", path, "not a mapping");
        return;
    }
    panel->loaded = true;
}

void panelFree(PanelConfig* panel) {
    ydocFree(&panel->doc);
    panel->loaded = false;
}

const char* deviceNameOf(const char* devicePath) {
    const char* slash = strrchr(devicePath, '/');
    return slash ? slash + 1 : devicePath;
}

// Picks the port whose devPath is the longest prefix of the device name that ends at a boundary.
// For "1-1.4:1.0", both "1-1" and "1-1.4" fit and "1-1.4" wins. Among equal lengths the first in
// the file stays, and without a match both pointers are null.
PortMatch panelFindPort(const YNode* root, bool loaded, const char* deviceName) {
    PortMatch best;
    if (!loaded) return best;
    const YNode* boards = ydocMapGet(root, "PCBConfiguration");
    if (!boards || boards->type != YTYPE_SEQ) return best;
    size_t bestLength = 0;
    const size_t nameLength = strlen(deviceName);
    for (uint32_t b = 0; b < boards->count; b++) {
        YNode* board = boards->items[b];
        const YNode* ports = ydocMapGet(board, "ports");
        if (!ports || ports->type != YTYPE_SEQ || ports->count == 0) continue;
        for (uint32_t p = 0; p < ports->count; p++) {
            YNode* port = ports->items[p];
            const YNode* devPath = ydocMapGet(port, "devPath");
            // An embedded NUL is refused because the device name is a C string and could not
            // contain one.
            if (!devPath || devPath->type != YTYPE_STR || devPath->textLength == 0 ||
                memchr(devPath->text, '\0', devPath->textLength))
                continue;
            size_t n = devPath->textLength;
            if (n > nameLength || memcmp(deviceName, devPath->text, n) != 0) continue;
            char next = deviceName[n];
            // The prefix must be followed by ".", ":" or the end, so "1-1" does not match device
            // "1-10". The index is in range because n is at most nameLength, where the terminator
            // sits.
            if (next != '.' && next != ':' && next != '\0') continue;
            if (n > bestLength) {
                bestLength = n;
                best.board = board;
                best.port = port;
            }
        }
    }
    return best;
}

void panelCollectRules(const YNode* node, const YNode* devPath,
                       std::unordered_set<const YNode*>& visited,
                       std::vector<const YNode*>& rules) {
    // An explicit stack keeps the walk in document order without recursion.
    std::vector<const YNode*> pending{node};
    while (!pending.empty()) {
        const YNode* n = pending.back();
        pending.pop_back();
        if (!n || (n->type != YTYPE_SEQ && n->type != YTYPE_MAP)) continue;
        // Each node is walked once, even if the document reaches it by several paths or in a loop.
        // The set belongs to the caller, so nodes seen in an earlier call with the same set are
        // skipped too.
        if (!visited.insert(n).second) continue;
        if (n->type == YTYPE_MAP) {
            const YNode* own = ydocMapGet(n, "devPath");
            if (own && own->type == YTYPE_STR && own->textLength == devPath->textLength &&
                memcmp(own->text, devPath->text, own->textLength) == 0) {
                rules.push_back(n);
                // A matching mapping is taken whole; mappings nested inside it are not searched.
                continue;
            }
            // Children are pushed last to first so that the first is popped next. Keys and values
            // alternate in items: with count 2 this pushes items[3], then items[1].
            for (uint32_t i = n->count; i-- > 0;)
                pending.push_back(n->items[2 * i + 1]);
        } else {
            for (uint32_t i = n->count; i-- > 0;)
                pending.push_back(n->items[i]);
        }
    }
}

static const char* label(const YNode* value, char* buffer) {
    char scratch[64];
    snprintf(buffer, 64, "%s", ydocStr(value, scratch, sizeof scratch));
    return buffer;
}

// A board without "order" is labelled "undefined", and the fallback is used only when there is no
// board. panelPortLabel differs: it uses the fallback in both cases.
const char* panelHubLabel(const YNode* board, const char* fallback, char* buffer) {
    const YNode* order = board ? ydocMapGet(board, "order") : nullptr;
    if (!order) {
        snprintf(buffer, 64, "%s", board ? "undefined" : fallback);
        return buffer;
    }
    return label(order, buffer);
}

PanelPlace panelPlaceOf(const PanelConfig& panel, const char* deviceName) {
    PanelPlace place;
    place.match = panelFindPort(panel.doc.root, panel.loaded, deviceName);
    panelHubLabel(place.match.board, "", place.hub);
    panelPortLabel(place.match.port, "", place.port);
    return place;
}

const char* panelPortLabel(const YNode* port, const char* fallback, char* buffer) {
    const YNode* num = port ? ydocMapGet(port, "num") : nullptr;
    if (!num) {
        snprintf(buffer, 64, "%s", fallback);
        return buffer;
    }
    return label(num, buffer);
}

// On failure the family stays 0, which matches no parsed list entry.
bool parseClientIp(const char* text, ClientAddress* out) {
    *out = ClientAddress{};
    if (inet_pton(AF_INET, text, out->bytes) == 1) {
        out->family = AF_INET;
        return true;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text, v6) != 1) return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(v6, mapped, 12) == 0) {
        out->family = AF_INET;
        memcpy(out->bytes, v6 + 12, 4);
    } else {
        out->family = AF_INET6;
        memcpy(out->bytes, v6, 16);
    }
    return true;
}

namespace {

// The prefix length of a contiguous netmask, or -1.
int contiguousPrefix(const unsigned char* mask) {
    int prefix = 0, i = 0;
    while (i < 4 && mask[i] == 255)
        prefix += 8, i++;
    if (i < 4) {
        unsigned b = mask[i];
        int ones = 0;
        while (ones < 8 && (b & (0x80 >> ones)))
            ones++;
        if ((b << ones) & 0xFF) return -1;
        prefix += ones;
        for (i++; i < 4; i++)
            if (mask[i] != 0) return -1;
    }
    return prefix;
}

bool allDigits(const char* s) {
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// One list entry: its address and prefix length, or false when malformed.
bool parseEntry(const YNode* item, ClientAddress* address, int* prefix) {
    if (!item || item->type != YTYPE_MAP) return false;
    const YNode* ip = ydocMapGet(item, "ip");
    if (!ydocHasScalar(ip)) return false;
    if (ip->type == YTYPE_STR && memchr(ip->text, '\0', ip->textLength)) return false;
    char scratch[160];
    const char* text = ydocStr(ip, scratch, sizeof scratch);
    // The limit keeps the text well inside scratch and rejects overlong entries.
    if (strlen(text) > 127) return false;
    std::string whole = text;
    size_t slash = whole.find('/');
    std::string host = whole.substr(0, slash);
    *address = ClientAddress{};
    if (inet_pton(AF_INET, host.c_str(), address->bytes) == 1)
        address->family = AF_INET;
    else if (inet_pton(AF_INET6, host.c_str(), address->bytes) == 1)
        address->family = AF_INET6;
    else
        return false;
    const int maxPrefix = address->family == AF_INET ? 32 : 128;
    if (slash == std::string::npos) {
        *prefix = maxPrefix;
        return true;
    }
    std::string mask = whole.substr(slash + 1);
    // One to three digits are a prefix length, so atoi cannot overflow; "/33" on an IPv4 address
    // is then rejected by the range check.
    if (mask.size() >= 1 && mask.size() <= 3 && allDigits(mask.c_str())) {
        *prefix = atoi(mask.c_str());
        return *prefix <= maxPrefix;
    }
    if (address->family == AF_INET6) return false;
    unsigned char m[4];
    if (inet_pton(AF_INET, mask.c_str(), m) != 1) return false;
    *prefix = contiguousPrefix(m);
    if (*prefix >= 0) return true;
    for (unsigned char& b : m)
        b = static_cast<unsigned char>(~b);
    *prefix = contiguousPrefix(m);
    return *prefix >= 0;
}

bool prefixEqual(const unsigned char* a, const unsigned char* b, int prefix) {
    int whole = prefix / 8, rest = prefix % 8;
    if (memcmp(a, b, whole) != 0) return false;
    // Returning here also avoids reading past the 16 bytes when the prefix is 128. A prefix of 0
    // compares nothing and matches every address of the family.
    if (!rest) return true;
    // Keeps the top rest bits of the next byte: for prefix 20, rest is 4 and the mask is 0xF0.
    unsigned mask = (0xFF00 >> rest) & 0xFF;
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

// Adds to the result without resetting it, so the caller passes a fresh one. A set value of the
// wrong type still counts as present. The loop does not stop at a match, so count covers all
// well-formed entries and each malformed one is logged.
void ipListMatch(IpListResult* result, const YNode* list, const ClientAddress& address,
                 bool addressValid) {
    if (!ydocTruthy(list)) return;
    result->present = true;
    if (list->type != YTYPE_SEQ) {
        hookLog(LOG_WARNING, "IP list is not a list, treating it as matching nobody");
        return;
    }
    for (uint32_t i = 0; i < list->count; i++) {
        ClientAddress entry;
        int prefix = 0;
        if (!parseEntry(list->items[i], &entry, &prefix)) {
            hookLog(LOG_WARNING, "ignoring malformed ip entry #%zu", static_cast<size_t>(i) + 1);
            continue;
        }
        result->count++;
        if (addressValid && entry.family == address.family &&
            prefixEqual(entry.bytes, address.bytes, prefix))
            result->matched = true;
    }
}

// True only when the panel is loaded, the address parses and a well-formed entry covers it.
bool panelIsAdmin(const YNode* root, bool loaded, const char* listName, const char* address) {
    if (!loaded) return false;
    const YNode* settings = ydocMapGet(root, "TessaralinkConfiguration");
    const YNode* list = ydocMapGet(settings, listName);
    ClientAddress client;
    bool valid = parseClientIp(address, &client);
    IpListResult result;
    ipListMatch(&result, list, client, valid);
    return valid && result.matched;
}
