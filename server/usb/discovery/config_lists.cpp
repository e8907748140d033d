/*
 * Cuts a separated setting into its non-empty pieces, in order and with any spaces kept.
 */
#include "usb/discovery/config_lists.h"

std::vector<std::string> splitList(const std::string& value, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(separator, start);
        if (end == std::string::npos) end = value.size();
        if (end > start) pieces.push_back(value.substr(start, end - start));
        // After the last piece this is size + 1, which ends the loop.
        start = end + 1;
    }
    return pieces;
}
