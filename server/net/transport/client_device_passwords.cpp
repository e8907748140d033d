/*
 * Frees the password entries left over when a client is removed.
 */
#include "net/transport/client_device_passwords.h"

void freeDevicePassword(DevicePassword* entry) {
    delete entry;
}
