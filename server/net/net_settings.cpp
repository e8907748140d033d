/*
 * Defines the networking settings together with their start values.
 */
#include "net/net_settings.h"

bool remoteAdmin = false;
int32_t pingTimeout = 9;
bool traceMsgs = false;
