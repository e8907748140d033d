/*
 * Creates and frees an empty binding list; every device reads as unheld (holder 0) and bindDevice
 * does nothing.
 */
#include "usb/binding.h"

// Placeholder until binding lands.
LockedList<Binding>* bindingList = nullptr;

void createBindingList() {
    bindingList = listCreate<Binding>();
}

void destroyBindingList() {
    listDestroy(bindingList);
    bindingList = nullptr;
}

uint16_t deviceHolder(uint32_t) {
    return 0;
}

void bindDevice(uint16_t, uint32_t) {}
