// The name of the local network interface a connection arrived on.
#pragma once

#include "net/transport/connection.h"

#include <cstddef>

// Fills `name` (empty when the interface is not found; failures logged as warnings).
void findInterfaceName(Connection* connection, char* name, size_t size);
