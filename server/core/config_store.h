// The process-wide configuration: ordered key=value entries loaded from one file, read through
// these getters (keys compared without regard to ASCII case, the first entry of a key wins) and
// written back by configWriterThread after a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Loads the file (-c path, or the default beside the executable, in HOME or here), replacing
// whatever the store held. A missing file is an empty configuration; a path that is not a
// regular file once links are followed (a directory, a FIFO, a device node) fails without
// reading, and so does a read or allocation failure (the store is then left empty).
// Returns 1 or 0.
int loadConfiguration(const char* path, int announce);

// Getters with ${NAME} expansion from the environment; the default is expanded too.
// Expansion stops after 32 rounds or before the text would pass 1 MiB (a variable that refers
// to itself), with a warning; a NAME longer than 63 characters is left as written.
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
// As setProperty, for a secret the file will then hold: when group or others can read the
// configuration file, a warning names the key, the file and its mode (never the value). The
// mode is the administrator's and stays as it is.
bool setSecretProperty(std::string_view key, std::string_view value);
// As setProperty, as one step under the store lock, so that two edits never lose each other:
// `edit` gets the raw value (the first entry's, as readers see it; when the key is absent
// `valueWhenAbsent`, or empty) and changes it; the key is then left with one entry, at the end.
// An edit that returns false leaves the store as it was (true); a value `edit` leaves
// unstorable refuses the update (false).
bool updateProperty(std::string_view key, bool (*edit)(std::string& value, void* user), void* user,
                    const char* valueWhenAbsent = nullptr);
// `raw` with its ${NAME} references expanded as the getters do (warnings name `key`).
std::string expandPropertyText(const std::string& raw, const char* key);
void removeProperty(std::string_view key);

// The writer thread: saves within one period of a change; a failed save is retried.
// A save writes a temporary file beside the target (the target's mode, 0600 for a new file),
// syncs it and renames it over the target, so the old file stays whole until the new one is
// complete. Links are followed: the file a link names is replaced, the link stays. A target
// that is not a regular file (a device node, a FIFO, a socket) is left alone and the save fails.
void startConfigWriter();
void stopConfigWriter();
// Saves when changed, then frees every entry. Called once by main after stopConfigWriter.
void finalSaveAndFreeConfiguration();
// The path the store loads from and saves to.
std::string configurationPath();

// Test seam: the writer period (5 s in the daemon).
void setConfigWriterPeriodForTesting(int seconds);
// Saves now when changed; true when the store is clean afterwards.
bool saveConfigurationIfDirty();
