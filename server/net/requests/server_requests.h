// The rename requests that still run their OnServerRename command.
#pragma once

// Waits until every rename thread has ended (shutdown, after the clients are gone).
void waitForRenameThreads();
