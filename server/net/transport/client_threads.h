// The four threads of every client, started by addConnection, each with a heap copy of the
// connection id that the thread frees when it ends.
#pragma once

void* transmitThread(void* connectionId);
void* receiveThread(void* connectionId);
void* pingThread(void* connectionId);
void* keepaliveThread(void* connectionId); // detached

// Keepalive threads outlive their record by up to a second; the list waits for them.
void keepaliveThreadStarting();
void keepaliveThreadEnded();
void waitForKeepaliveThreads();
