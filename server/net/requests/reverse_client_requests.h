// Editing the list of reverse clients (ReverseClients, or SSLReverseClients with TLS). Both
// editors are updateProperty edits, run under the store lock with `entry` a const std::string*;
// they compare whole comma-separated entries, never parts of one.
#pragma once

#include <string>

// Appends the entry unless the list already holds it.
void commaListAdd(std::string& value, void* entry);
// Drops every entry equal to it; the others keep their order.
void commaListRemove(std::string& value, void* entry);
