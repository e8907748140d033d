/*
 * Checks each "${" of the stored value by where it starts and closes relative to the client's
 * text.
 */
#include "core/client_config_text.h"

#include "core/config_store.h"

bool keepsClientTextLiteral(std::string_view storedValue, size_t clientTextAt,
                            size_t clientTextLength) {
    // Subtracts rather than adds, since position plus length could wrap around.
    if (clientTextAt > storedValue.size() || clientTextLength > storedValue.size() - clientTextAt ||
        !isStorableConfigText(storedValue, false))
        return false;
    size_t clientTextEnd = clientTextAt + clientTextLength;
    for (size_t at = storedValue.find("${"); at != std::string_view::npos;
         at = storedValue.find("${", at + 1)) {
        // With client text at 5, a "${" at 4 is refused, its '{' being at 5.
        if (at + 1 >= clientTextAt && at < clientTextEnd) return false;
        if (at + 1 < clientTextAt) {
            size_t close = storedValue.find('}', at + 2);
            if (close == std::string_view::npos || close >= clientTextAt) return false;
        }
    }
    return true;
}
