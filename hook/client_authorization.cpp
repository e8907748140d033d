// clientAuthorization: may this client take this device? 1 allow, 0 deny, 2 password needed.
#include "hook_env.h"
#include "hooks.h"
#include "panel.h"
#include "queue_records.h"
#include "utf8_lower.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <vector>

namespace {

// An empty user stands for any user, and an empty password for an entry that asks for none.
struct CredentialEntry {
    std::string user;     // lowercased
    std::string password; // as written in the panel
};

// Compares raw bytes without regard to locale; when one text begins the other, the shorter sorts
// first, as "ab" before "abc".
bool lessBytes(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    int c = n ? memcmp(a.data(), b.data(), n) : 0;
    return c < 0 || (c == 0 && a.size() < b.size());
}

// A stable insertion sort by one field.
void credentialListSort(std::vector<CredentialEntry>& list, bool byUser) {
    for (size_t i = 1; i < list.size(); i++) {
        // The entry is moved out of its slot before the others shift, so the key reference into it
        // stays valid. The strict comparison below stops at equal keys, which keeps their panel
        // order.
        CredentialEntry e = std::move(list[i]);
        const std::string& key = byUser ? e.user : e.password;
        size_t j = i;
        while (j > 0 && lessBytes(key, byUser ? list[j - 1].user : list[j - 1].password)) {
            list[j] = std::move(list[j - 1]);
            j--;
        }
        list[j] = std::move(e);
    }
}

// Gives 32 lowercase hex digits for the 16 digest bytes. A failing digest call ends the process,
// so no caller compares against a half-filled buffer.
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr)) abort();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Accepts hex digits of either case from the client. The lengths must be compared first, because
// CRYPTO_memcmp reads the full expected size from both texts and takes the same time wherever they
// differ.
bool digestMatches(const std::string& password, const char* digest) {
    std::string expected = md5Hex(password);
    std::string given = digest;
    for (char& c : given)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// String nodes are copied by their stored length, so a zero byte inside does not cut them short.
// The text of other scalars may lie in the local buffer and is copied before that goes away.
std::string textOf(const YNode* node) {
    char scratch[64];
    if (node->type == YTYPE_STR) return std::string(node->text, node->textLength);
    return ydocStr(node, scratch, sizeof scratch);
}

// Gathers the credential entries of every rule; false when any is malformed.
bool gatherCredentials(const std::vector<const YNode*>& rules, std::vector<CredentialEntry>& both,
                       std::vector<CredentialEntry>& userOnly,
                       std::vector<CredentialEntry>& passwordOnly) {
    // One malformed entry makes the whole result false, though the scan goes on. The caller then
    // denies access and does not use the entries that were readable.
    bool ok = true;
    for (const YNode* rule : rules) {
        const YNode* list = ydocMapGet(rule, "allowedCredentials");
        // A missing or falsy list adds no entries and is not an error.
        if (!ydocTruthy(list)) continue;
        if (list->type != YTYPE_SEQ) {
            ok = false;
            continue;
        }
        for (uint32_t i = 0; i < list->count; i++) {
            const YNode* item = list->items[i];
            if (item->type != YTYPE_MAP) {
                ok = false;
                continue;
            }
            const YNode* user = ydocMapGet(item, "username");
            const YNode* password = ydocMapGet(item, "password");
            std::string userText, passwordText;
            // An item with neither a scalar username nor a password key is skipped. With only a
            // password it becomes an entry for any user.
            if (ydocHasScalar(user)) {
                userText = textOf(user);
            } else if (!password) {
                continue;
            }
            if (password && !ydocHasScalar(password)) {
                ok = false;
                continue;
            }
            if (password) passwordText = textOf(password);
            if (userText.empty() && passwordText.empty()) continue;
            // The name is lowercased to match the client's name, which gets the same treatment;
            // the password keeps its case because its digest depends on it.
            CredentialEntry e{utf8Lower(userText.data(), userText.size()), passwordText};
            if (e.password.empty())
                userOnly.push_back(std::move(e));
            else if (userText.empty())
                passwordOnly.push_back(std::move(e));
            else
                both.push_back(std::move(e));
        }
    }
    return ok;
}

} // namespace

int clientAuthorization(int count, char** args) {
    if (count < 9) {
        hookLog(LOG_ERR, "clientAuthorization: %d arguments, expected 9", count);
        return 0;
    }
    const char* clientId = args[3];
    const char* address = args[4];
    const char* digest = args[6];
    const char* nickname = args[8];

    // The user name is what lies between the first '(' and the last ')', so "Desk (Bob)" gives
    // "bob". Without such a pair the whole id serves as the name.
    std::string idText = clientId;
    size_t open = idText.find('('), close = idText.rfind(')');
    std::string user = open != std::string::npos && close != std::string::npos && close > open
                           ? idText.substr(open + 1, close - open - 1)
                           : idText;
    user = utf8Lower(user.data(), user.size());
    const char* deviceName = deviceNameOf(args[7]);

    PanelConfig panel;
    panelLoad(&panel);
    if (!panel.loaded) {
        postEvent(EVENT_LEVEL_WARNING,
                  "%s [%s] failed to authorize to hub[undefined],port[0],alias[%s] - %s", address,
                  clientId, nickname, "configuration error");
        panelFree(&panel);
        return 0;
    }
    PortMatch match = panelFindPort(panel.doc.root, true, deviceName);
    char hub[64], port[64];
    panelHubLabel(match.board, "undefined", hub);
    panelPortLabel(match.port, "0", port);

    // When the panel has no port or no devPath for the device, the device name itself is used as
    // the path for the rule search. The node lives on the stack and borrows the argument's text,
    // so it must not be freed.
    YNode ownPath{};
    const YNode* devPath = match.port ? ydocMapGet(match.port, "devPath") : nullptr;
    if (!devPath) {
        ownPath.type = YTYPE_STR;
        ownPath.text = const_cast<char*>(deviceName);
        ownPath.textLength = static_cast<uint32_t>(strlen(deviceName));
        devPath = &ownPath;
    }
    std::unordered_set<const YNode*> visited;
    std::vector<const YNode*> rules;
    panelCollectRules(panel.doc.root, devPath, visited, rules);

    ClientAddress client;
    const bool addressValid = parseClientIp(address, &client);
    const char* reason = nullptr;
    int status = 1;
    // No rule for the device means denial, not free access.
    if (rules.empty()) {
        reason = "wrong IP/subnet";
    } else {
        // One result is carried through all rules, so their allowedIP lists are judged together.
        // Where no list is present, the address does not restrict access.
        IpListResult ip;
        for (const YNode* rule : rules)
            ipListMatch(&ip, ydocMapGet(rule, "allowedIP"), client, addressValid);
        if (ip.present && !ip.matched) {
            if (!addressValid)
                hookLog(LOG_WARNING, "client address '%s' is not an IP address", address);
            reason = "wrong IP/subnet";
        }
    }
    if (!reason) {
        std::vector<CredentialEntry> both, userOnly, passwordOnly;
        if (!gatherCredentials(rules, both, userOnly, passwordOnly)) {
            hookLog(LOG_ERR, "port %s: malformed allowedCredentials, denying", port);
            reason = "wrong credentials";
        } else {
            credentialListSort(both, true);
            credentialListSort(userOnly, true);
            credentialListSort(passwordOnly, false);
            // The order matters because the loop below stops at the first entry that decides: full
            // pairs come before user-only entries, and password-only entries come last.
            std::vector<CredentialEntry> all = both;
            all.insert(all.end(), userOnly.begin(), userOnly.end());
            all.insert(all.end(), passwordOnly.begin(), passwordOnly.end());
            // Without any credential entry the address check alone decides. Otherwise the request
            // counts as refused until an entry clears the reason.
            if (!all.empty()) {
                reason = "wrong credentials";
                for (const CredentialEntry& e : all) {
                    if (!e.user.empty() && e.user != user) continue;
                    // With a digest, a mismatch moves on to the next entry, so a user listed with
                    // two passwords may use either. Without one, the first entry for the user
                    // decides: if bob is listed both with and without a password, the pair comes
                    // first and the answer is 2.
                    if (*digest) {
                        if (!digestMatches(e.password, digest)) continue;
                        reason = nullptr;
                    } else if (!e.password.empty()) {
                        status = 2;
                        reason = nullptr;
                    } else {
                        reason = nullptr;
                    }
                    break;
                }
            }
        }
    }
    // Asking for a password neither grants nor refuses access, so no event is posted.
    if (status == 2) {
        panelFree(&panel);
        return 2;
    }
    if (reason)
        postEvent(EVENT_LEVEL_WARNING,
                  "%s [%s] failed to authorize to hub[%s],port[%s],alias[%s] - %s", address,
                  clientId, hub, port, nickname, reason);
    else
        postEvent(EVENT_LEVEL_INFO, "%s [%s] authorize to hub[%s],port[%s],alias[%s]", address,
                  clientId, hub, port, nickname);
    panelFree(&panel);
    return reason ? 0 : 1;
}
