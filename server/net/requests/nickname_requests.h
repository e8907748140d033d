// Rename requests run on detached threads that use the device, nickname, binding and client
// lists; shutdown waits for them before it takes those lists down.
#pragma once

// Returns once no rename thread is running. Called when no client is left, so none can start.
void waitForNicknameThreads();
