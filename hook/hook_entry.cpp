// The program's entry: which hook runs, from the name it was run under or its first argument.
#include "hook_env.h"
#include "hooks.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {

// Gives status 1 whatever the arguments are, for the table entries that do no work of their own.
int answerYes(int, char**) {
    return 1;
}

int generate(int, char**) {
    return genEnvMain();
}

struct HookEntry {
    const char* name;
    int (*run)(int count, char** args);
};

// Names are compared exactly and after hookNameFromPath has run, so an entry must be written
// without ".sh" and fit in 63 bytes.
const HookEntry kHooks[] = {
    {.name = "clientAuthorization", .run = clientAuthorization},
    {.name = "clientDeauthorization", .run = clientDeauthorization},
    {.name = "onDeviceKick", .run = onDeviceKick},
    {.name = "onChangeNickname", .run = onChangeNickname},
    {.name = "onDeviceIgnore", .run = answerYes},
    {.name = "onServerRename", .run = answerYes},
    {.name = "qorusbsh-gen-env", .run = generate},
};

int usage() {
    fputs("usage: qoreusb-tlhook <hook> [args...]\n", stderr);
    return 1;
}

} // namespace

const char* hookNameFromPath(const char* text) {
    static char name[64];
    const char* slash = strrchr(text, '/');
    snprintf(name, sizeof name, "%s", slash ? slash + 1 : text);
    // Only the first ".sh" is looked at: "/x/onDeviceKick.sh" gives "onDeviceKick", but "a.sh.sh"
    // keeps its whole name because that first match is not at the end.
    char* suffix = strstr(name, ".sh");
    if (suffix && suffix[3] == '\0') *suffix = '\0';
    return name;
}

int hookDispatch(const char* name, int count, char** args) {
    for (const HookEntry& hook : kHooks)
        if (strcmp(name, hook.name) == 0) return hook.run(count, args);
    fprintf(stderr, "qoreusb-tlhook: unknown hook '%s'\n", name);
    return 1;
}

int hookMain(int argc, char** argv) {
    if (argc < 1 || !argv[0] || !*argv[0]) return usage();
    const char* name = hookNameFromPath(argv[0]);
    char** args = argv;
    int count = argc - 1;
    if (strcmp(name, "qoreusb-tlhook") == 0) {
        if (argc < 2) return usage();
        // This overwrites the static buffer that name already points to, which is fine because the
        // program name has been compared by now.
        name = hookNameFromPath(argv[1]);
        // Shifting by one keeps args[1] as the first hook argument: "qoreusb-tlhook onDeviceKick a
        // b" has argc 4 and gives args[1] "a" and count 2.
        args = argv + 1;
        count = argc - 2;
    }
    openlog("qoreusb-tlhook", LOG_PID, LOG_DAEMON);
    return hookDispatch(name, count, args);
}
