// The process-wide configuration: ordered key=value entries loaded from one file, read through
// these getters (keys compared without regard to ASCII case, the first entry of a key wins) and
// written back by configWriterThread after a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Loads the file (-c path, or the default beside the executable, in HOME or here).
// A missing file is an empty configuration. Returns 1 or 0.
int loadConfiguration(const char* path, int announce);

// Getters with ${NAME} expansion from the environment; the default is expanded too.
std::optional<std::string> getProperty(const char* key, const char* defaultValue);
// As getProperty, without expansion.
std::optional<std::string> getRawProperty(const char* key, const char* defaultValue);
// True only for the exact text "1".
bool getBoolProperty(const char* key);
bool getBoolPropertyOr(const char* key, const char* defaultValue);
int32_t getIntProperty(const char* key, int32_t defaultValue);

// True when `text` may be stored as a key or value: no CR, LF or NUL (keys: no '=' either).
bool isStorableConfigText(std::string_view text, bool isKey);
// True when a text from a client may be stored: storable, and no "${" a later load would expand.
bool isClientConfigText(std::string_view text);

// Replaces every entry of the key by one at the end. Refuses (returns false, store unchanged)
// texts that isStorableConfigText rejects.
bool setProperty(std::string_view key, std::string_view value);
// As setProperty; the value starts as the last removed entry's value (or empty) and `edit`
// changes it under the store lock. A value `edit` leaves unstorable refuses the update.
bool updateProperty(std::string_view key, void (*edit)(std::string& value, void* user), void* user);
void removeProperty(std::string_view key);

// The writer thread: saves within one period of a change; a failed save is retried.
void startConfigWriter();
void stopConfigWriter();
// Saves when changed, then frees every entry. Called once by main after stopConfigWriter.
void finalSaveAndFreeConfiguration();
// The path the store loads from and saves to.
std::string configurationPath();

// Test seams: the writer period (5 s in the daemon), and an immediate save attempt.
void setConfigWriterPeriodForTesting(int seconds);
bool saveConfigurationIfDirty();
