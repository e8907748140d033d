/*
 * Creates and destroys an empty nickname list; the other functions do nothing or return a fixed
 * result, whatever their arguments.
 */
#include "usb/nicknames.h"

// Placeholder until nicknames land.
LockedList<NicknameEntry>* nicknameList = nullptr;
std::mutex nicknameMutex;

void createNicknameList() {
    nicknameList = listCreate<NicknameEntry>();
}
void loadDeviceNicknames() {}
void saveDeviceNicknames() {}
void destroyNicknameList() {
    listDestroy(nicknameList);
    // Cleared so that no later use reaches the destroyed list.
    nicknameList = nullptr;
}
void formatNicknameEntry(const NicknameEntry*, std::string&) {}
const char* findNickname(uint32_t, uint32_t, uint32_t, const char*) {
    return nullptr;
}
std::string nicknameOf(uint32_t, uint32_t, uint32_t, const char*) {
    return "";
}
void changeNicknameThread(NicknameChange*) {}
