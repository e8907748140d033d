#include "usb/hub_port_requests.h"

// Placeholder until hub port requests land.
int setHubPortPower(uint32_t, int) {
    return -19;
}
int startPortStatusThread(PortStatusRequest*) {
    return 38;
}
int startHubPortRequestThread(HubControlRequest*) {
    return 38;
}
int startPortPowerThread(PortPowerRequest*) {
    return 38;
}
