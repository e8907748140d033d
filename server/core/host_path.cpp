/*
 * Prepends a settable root, empty by default; trailing slashes are cut, so "/r/" and "/sys" give
 * "/r/sys".
 */
#include "core/host_path.h"

namespace {
std::string hostRoot;
}

std::string hostPath(std::string_view logicalPath) {
    std::string path = hostRoot;
    path += logicalPath;
    return path;
}

void setHostRootForTesting(std::string root) {
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    hostRoot = std::move(root);
}
