// Wires the request layer to the layers below it, which call up only through tables: the device
// manager's clientPort (client fields, device passwords, device messages) and the client
// threads' requestSide (dispatching, waiting for renames).
#pragma once

// Installs both tables. Called by start-up once the client list exists and before any client
// is accepted.
void installRequestWiring();
// Takes both tables back to their no-ops. Called once no client is left, before the client
// list is destroyed.
void removeRequestWiring();
