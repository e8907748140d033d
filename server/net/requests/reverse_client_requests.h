// Editing the list of reverse clients (ReverseClients, or SSLReverseClients with TLS). Both
// editors are updateProperty edits, run under the store lock with `entry` a const std::string*;
// they compare whole comma-separated entries, never parts of one.
#pragma once

#include <string>

// Each returns true: the value is stored again even when the edit leaves it as it was.
// Appends the entry unless the list already holds it.
bool commaListAdd(std::string& value, void* entry);
// Drops every entry equal to it; the others keep their order.
bool commaListRemove(std::string& value, void* entry);
