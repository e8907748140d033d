// The daemon run over a fake host root, for end-to-end tests of what reads /sys, /proc,
// /dev and /usr: the root comes from the test's environment, which the real daemon never reads.
#include "core/host_path.h"
#include "spine.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* root = getenv("TL_TEST_HOST_ROOT")) setHostRootForTesting(root);
    return daemonMain(argc, argv);
}
