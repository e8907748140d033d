// clientDeauthorization: report the release and, when the panel asks, power-cycle the port.
#include "hook_env.h"
#include "hooks.h"
#include "panel.h"
#include "queue_records.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kPowerOnTries = 60;

struct ResetState {
    int64_t bus, address, reg, value, pin;
};

bool toInt(const YNode* node, int64_t* out) {
    return ydocToInt64(node, out) == 0;
}

// The board's register value with every port on the same register at its powered state.
bool computeReset(const YNode* board, const YNode* port, ResetState* s) {
    if (!toInt(ydocMapGet(board, "i2cbus"), &s->bus) ||
        !toInt(ydocMapGet(board, "i2caddress"), &s->address) ||
        !toInt(ydocMapGet(port, "dataaddr"), &s->reg) ||
        !toInt(ydocMapGet(port, "pinNum"), &s->pin) || s->pin < 0 || s->pin > 30)
        return false;
    const YNode* ports = ydocMapGet(board, "ports");
    if (!ports || ports->type != YTYPE_SEQ) return false;
    s->value = 0;
    int64_t usedPins = 0;
    for (uint32_t i = 0; i < ports->count; i++) {
        const YNode* item = ports->items[i];
        int64_t reg, pin, state;
        if (!toInt(ydocMapGet(item, "dataaddr"), &reg) || reg != s->reg) continue;
        if (!toInt(ydocMapGet(item, "pinNum"), &pin) || pin < 0 || pin > 30) return false;
        // Two ports on one bit would make the register value meaningless.
        if (usedPins & (int64_t{1} << pin)) return false;
        usedPins |= int64_t{1} << pin;
        if (!toInt(ydocMapGet(item, "powerState"), &state)) state = 0;
        s->value |= int64_t{state != 0} << pin;
    }
    return true;
}

[[noreturn]] void powerCycle(const ResetState& s) {
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    if (postI2cCommand(s.bus, s.address, s.reg, s.value & ~(int64_t{1} << s.pin)) != 0) _exit(1);
    hookSleep(3);
    for (int tries = 1; postI2cCommand(s.bus, s.address, s.reg, s.value) != 0; tries++) {
        if (tries == kPowerOnTries) {
            hookLog(LOG_ERR, "port power-on not sent after %d tries", tries);
            _exit(1);
        }
        hookSleep(1);
    }
    _exit(0);
}

} // namespace

int clientDeauthorization(int count, char** args) {
    if (count < 8) {
        hookLog(LOG_ERR, "clientDeauthorization: %d arguments, expected 8", count);
        return 0;
    }
    PanelConfig panel;
    panelLoad(&panel);
    if (!panel.loaded) {
        panelFree(&panel);
        return 1;
    }
    PortMatch match = panelFindPort(panel.doc.root, true, deviceNameOf(args[7]));
    if (!match.port) {
        panelFree(&panel);
        return 0;
    }
    char hub[64], port[64];
    panelHubLabel(match.board, "undefined", hub);
    panelPortLabel(match.port, "", port);
    postEvent(EVENT_LEVEL_INFO, "%s disconnected from hub[%s],port[%s],alias[%s] (%s)", args[4],
              hub, port, args[8], args[3]);
    if (!ydocEqualsOne(ydocMapGet(match.port, "resetPortOnClientDisconnect")) ||
        !ydocEqualsOne(ydocMapGet(match.port, "powerState"))) {
        panelFree(&panel);
        return 0;
    }
    ResetState state{};
    if (!computeReset(match.board, match.port, &state)) {
        hookLog(LOG_ERR, "port %s: cannot compute reset state", port);
        panelFree(&panel);
        return 0;
    }
    panelFree(&panel);
    // The freed document stays with the process unless it is handed back: the grandchild,
    // which may wait a minute on a full queue, would hold all of it.
    malloc_trim(0);
    pid_t child = fork();
    if (child < 0) {
        hookLog(LOG_ERR, "fork: %s", strerror(errno));
        return 0;
    }
    if (child == 0) {
        // The grandchild outlives this run, so the daemon never waits for the power cycle.
        pid_t grandchild = fork();
        if (grandchild == 0) powerCycle(state);
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
