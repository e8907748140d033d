// qorusbsh-gen-env: the daemon's TLS and nickname lines, its environment file and the TLS
// front-end's configuration, from the panel's settings.
#include "atomic_file.h"
#include "cfg_lines.h"
#include "hook_env.h"
#include "hooks.h"
#include "panel.h"
#include "yaml/regular_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// This is the format string for snprintf in genEnvMain, so it must keep exactly one %ld, and the
// result must fit the 256-byte buffer there.
constexpr char kFrontEndText[] = "# written by qorusbsh-gen-env: SSL is on in the panel\n"
                                 "listen = 0.0.0.0:17601\nbackend = local:%ld\n"
                                 "cert = /etc/qorusb/qorusbTL.pem\n";

std::string scalarText(const YNode* node) {
    char scratch[64];
    return ydocStr(node, scratch, sizeof scratch);
}

// strchr also matches the terminating zero, so the second test leaves zero bytes alone. Replacing
// line breaks keeps a panel value from starting a new line in a written file.
std::string replaceChars(std::string text, const char* chars) {
    for (char& c : text)
        if (strchr(chars, c) && c) c = '_';
    return text;
}

// The whole text must be a decimal number from 1 to 65535, so "80x" fails at the x. 17601 is
// refused because the front end listens there and would have itself as backend. On failure the
// output is left untouched.
bool usablePort(const std::string& text, long* port) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || v < 1 || v > 65535 || v == 17601) return false;
    *port = v;
    return true;
}

// 1 when the key is present, not null and not equal to zero.
const char* flag(const YNode* settings, const char* key) {
    const YNode* v = ydocMapGet(settings, key);
    return v && v->type != YTYPE_NULL && !ydocEqualsZero(v) ? "1" : "0";
}

// A value a shell or an environment-file reader takes back literally.
std::string envValue(const std::string& value) {
    // Values made of plain characters stay unquoted, and an empty value stays empty. Otherwise
    // single quotes go around the text and each inner one is closed, escaped and reopened: it's
    // becomes 'it'\''s'.
    bool plain = true;
    for (char c : value)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("._-:/@+,", c)) plain = false;
    if (plain) return value;
    std::string out = "'";
    for (char c : value)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Accepts digits, a dash, digits, then any number of dot and digits groups: "1-2.4" passes, "1-"
// and "1-2." do not. The digits helper moves the shared index, and the end is tested before each
// separator is read.
bool isHubPortPath(const char* p, size_t n) {
    size_t i = 0;
    auto digits = [&]() {
        size_t start = i;
        while (i < n && p[i] >= '0' && p[i] <= '9')
            i++;
        return i > start;
    };
    if (!digits() || i == n || p[i++] != '-' || !digits()) return false;
    while (i < n) {
        if (p[i++] != '.' || !digits()) return false;
    }
    return true;
}

// Builds one comma-separated list over all boards. The nickname "Lab,1" at path "1-2.4" becomes
// "Lab_1,ffff,ffff,124"; a comma left in the name would shift the fields after it. Boards without
// a port list are passed over.
std::string nicknameEntries(const YNode* root) {
    std::string entries;
    const YNode* boards = ydocMapGet(root, "PCBConfiguration");
    if (!boards || boards->type != YTYPE_SEQ) return entries;
    for (uint32_t b = 0; b < boards->count; b++) {
        const YNode* ports = ydocMapGet(boards->items[b], "ports");
        if (!ports || ports->type != YTYPE_SEQ) continue;
        for (uint32_t p = 0; p < ports->count; p++) {
            const YNode* port = ports->items[p];
            const YNode* group = ydocMapGet(port, "groupName");
            const YNode* nickname = ydocMapGet(port, "nickname");
            const YNode* devPath = ydocMapGet(port, "devPath");
            // Only ports whose group is exactly the text "hub" take part. The length is tested
            // before the bytes are compared, so shorter text is not read past its end.
            if (!group || group->type != YTYPE_STR || group->textLength != 3 ||
                memcmp(group->text, "hub", 3) != 0 || !ydocHasScalar(nickname) || !devPath ||
                devPath->type != YTYPE_STR)
                continue;
            std::string name = scalarText(nickname);
            if (name.empty()) continue;
            // The daemon reads the address as digits; any other path would corrupt its list.
            if (!isHubPortPath(devPath->text, devPath->textLength)) {
                fprintf(
                    stderr,
                    "qorusbsh-gen-env: skipping nickname of devPath '%s': not a hub port path\n",
                    devPath->text);
                continue;
            }
            if (!entries.empty()) entries += ",";
            entries += replaceChars(name, "\r\n,") + ",ffff,ffff,";
            for (uint32_t i = 0; i < devPath->textLength; i++)
                if (devPath->text[i] != '.' && devPath->text[i] != '-') entries += devPath->text[i];
        }
    }
    return entries;
}

bool writeOrReport(const std::string& path, const std::string& text) {
    if (writeFileAtomically(path.c_str(), text.data(), text.size()) == 0) return true;
    fprintf(stderr, "qorusbsh-gen-env: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

void removeOrReport(const std::string& path) {
    // A file that is already gone is the wanted state, so that case is not reported.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        fprintf(stderr, "qorusbsh-gen-env: cannot remove %s: %s\n", path.c_str(), strerror(errno));
}

} // namespace

// A panel or daemon configuration that cannot be read ends the run before any file is changed.
// After that, a failed write is remembered in the status while the remaining files are still
// handled.
int genEnvMain() {
    const HookPaths& paths = hookPaths();
    PanelConfig panel;
    panelLoad(&panel);
    if (!panel.loaded) {
        fprintf(stderr, "qorusbsh-gen-env: cannot load %s: %s\n", paths.panel.c_str(),
                panel.doc.error);
        panelFree(&panel);
        return 1;
    }
    char* cfgBytes = nullptr;
    size_t cfgLength = 0;
    if (const char* reason = readRegularFile(paths.cfg.c_str(), &cfgBytes, &cfgLength)) {
        // The reason is compared as a pointer, so this works only with the shared constant itself,
        // not with equal text.
        if (reason == kRegularFileOutOfMemory) abort();
        fprintf(stderr, "qorusbsh-gen-env: cannot read %s: %s\n", paths.cfg.c_str(), reason);
        panelFree(&panel);
        return 1;
    }
    CfgLines lines = cfgLinesParse(std::string(cfgBytes, cfgLength));
    free(cfgBytes);
    int status = 0;

    const YNode* settings = ydocMapGet(panel.doc.root, "TessaralinkConfiguration");
    const YNode* portNode = ydocMapGet(settings, "TCPPort");
    // The default applies only when the key is absent.
    std::string portText = replaceChars(portNode ? scalarText(portNode) : "17602", "\r\n");

    long port = 0;
    // TLS is served in one place at a time. With an executable front end and a usable port, the
    // daemon's SSL lines go and the front end gets its configuration. Otherwise the daemon keeps
    // TLS and the front end's file is removed. With SSL off, both are removed.
    if (ydocTruthy(ydocMapGet(settings, "SSLEnabled"))) {
        bool frontEnd = access(paths.linksealBinary.c_str(), X_OK) == 0;
        if (frontEnd && usablePort(portText, &port)) {
            cfgLinesDrop(&lines, "SSLCert");
            cfgLinesDrop(&lines, "SSLPort");
            char text[256];
            snprintf(text, sizeof text, kFrontEndText, port);
            if (!writeOrReport(paths.linksealConf, text)) status = 1;
        } else {
            if (frontEnd)
                fprintf(
                    stderr,
                    "qorusbsh-gen-env: TCPPort '%s' unusable for linkseal, SSL stays in tlusbd\n",
                    portText.c_str());
            // The text is written literally, with no expansion here; the names are those set in
            // the environment file below.
            cfgLinesSet(&lines, "SSLCert", "${SSLCert}");
            cfgLinesSet(&lines, "SSLPort", "${SSLPort}");
            removeOrReport(paths.linksealConf);
        }
    } else {
        cfgLinesDrop(&lines, "SSLCert");
        cfgLinesDrop(&lines, "SSLPort");
        removeOrReport(paths.linksealConf);
    }

    std::string entries = nicknameEntries(panel.doc.root);
    // Nicknames may contain '#', which the line parser takes as the end of an unquoted value.
    // Replacing the whole line leaves no remains of an old list behind.
    if (!entries.empty())
        cfgLinesReplaceWhole(&lines, "DeviceNicknames", "DeviceNicknames=" + entries);
    else
        cfgLinesDrop(&lines, "DeviceNicknames");
    if (lines.changed && !writeOrReport(paths.cfg, cfgLinesText(lines))) status = 1;

    const YNode* serverName = ydocMapGet(settings, "ServerName");
    std::string name = replaceChars(serverName ? scalarText(serverName) : "qorusb", "\r\n");
    // This file is written on every run, unlike the daemon's configuration, which is written only
    // after a change. Port and name come from the panel as free text and therefore go through
    // envValue.
    std::string env = "TLHideClientInfo=" + std::string(flag(settings, "HideClientInfo")) + "\n" +
                      "TLTCPPort=" + envValue(portText) + "\n" + "TLServerName=" + envValue(name) +
                      "\n" + "TLUseAVAHI=" + flag(settings, "UseAVAHI") + "\n" +
                      "SSLCert=/etc/qorusb/qorusbTL.pem\nSSLPort=17601\n";
    if (!writeOrReport(paths.env, env)) status = 1;
    // The settings nodes point into the document, so it is freed only after their last use.
    panelFree(&panel);
    return status;
}
