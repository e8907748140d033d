#include "net/transport/net_settings.h"

bool remoteAdmin = false;
int32_t pingTimeout = 9;
bool traceMsgs = false;
bool hideClientInfo = false;
bool enableBulkIntZeroCopy = false;
int32_t minBulkIntZeroCopySize = 16384;
bool enableIsoZeroCopy = false;
int32_t minIsoZeroCopySize = 16384;
