// usbfs character nodes: where the daemon finds them and the ones it makes when the system has
// none. Node paths are host paths: absolute ones are looked up through hostPath().
#pragma once

#include "core/locked_list.h"

#include <optional>
#include <string>

// The path to hand to the system for a node path (absolute: through hostPath()).
std::string hostNodePath(const std::string& path);
bool nodeExists(const std::string& path);

struct MadeNode {
    std::string path;
    bool created; // false: a node left at that path (by an earlier run) is reused
};

// A node for the device numbers major:minor, named after `nodePath` with every "/" turned
// into "_", in the -d directory (else the executable's directory, else HOME, else "."). The
// node is readable and writable by its owner only.
std::optional<MadeNode> makeDeviceNode(const std::string& nodePath, unsigned major, unsigned minor);

// The usbfs node of a hub from its uevent text, made when missing (and then recorded in
// createdNodeList). None when the text names no node or it cannot be made.
std::optional<std::string> parentHubNode(const std::string& hubUevent);

// Parent-hub nodes this server made (heap strings); removed at shutdown.
extern LockedList<std::string>* createdNodeList;

// listClear item function: deletes the node, frees the text.
void removeCreatedNode(std::string* path);
