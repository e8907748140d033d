// qoreusb-tlhook with every file path under the directory named by TL_HOOK_ROOT, so that tests
// run the real program as a process over a temporary tree. Built for tests only.
#include "hook_env.h"
#include "hooks.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (const char* root = getenv("TL_HOOK_ROOT")) {
        HookPaths paths;
        for (std::string* p : {&paths.panel, &paths.lock, &paths.cfg, &paths.env,
                               &paths.linksealConf, &paths.linksealBinary})
            *p = root + *p;
        hookSetPaths(paths);
    }
    return hookMain(argc, argv);
}
