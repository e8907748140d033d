// Status datagrams to the service manager named by NOTIFY_SOCKET.
#pragma once

#include "core/log.h"

// 1 sent; 0 no NOTIFY_SOCKET; -22 bad name; -12 no memory; minus errno on socket failures.
int notifyServiceManager(const char* format, ...) TL_PRINTF(1, 2);
