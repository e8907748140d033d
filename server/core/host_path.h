// Every absolute host path (/sys, /dev, /proc, /etc, /usr, /sbin...) is built here, so tests
// can run the daemon's readers over a fake root. Logs and messages keep the logical path.
#pragma once

#include <string>
#include <string_view>

std::string hostPath(std::string_view logicalPath);

// Test seam only: the daemon never calls it, so production paths are unchanged.
void setHostRootForTesting(std::string root);
