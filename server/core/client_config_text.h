// The check that a configuration value composed from a client's pieces reads back as it was
// stored: a load expands ${NAME} in every value, so a "${" may not arise where pieces join,
// nor reach into the client's text from the stored text around it.
#pragma once

#include <cstddef>
#include <string_view>

// True when `storedValue`, the whole value as it will be stored, is storable (no CR, LF or
// NUL) and the client's text at [clientTextAt, clientTextAt + clientTextLength) stays out of
// every ${NAME} a load would expand: no "${" begins in it or just before it (a '$' of the
// stored text joining a '{' of the client's, or the client's last '$' joining a '{' after
// it), and no "${" before it is left without its '}' before it. The client's text is the
// entry composed from every client piece, as it stands in the stored value.
bool keepsClientTextLiteral(std::string_view storedValue, size_t clientTextAt,
                            size_t clientTextLength);
