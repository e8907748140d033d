"""The configuration reference names every key the daemon's sources read or write."""

import pathlib
import textwrap

import config_keys

TOP = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = TOP / "docs" / "configuration.md"

# Key arguments that are not a fixed key, each with the reason. The check fails on any other.
DYNAMIC = {
    ("server_requests.cpp", "handleCustomEvent", "name"):
        "a custom event stores or removes whichever key the client names",
}


def _described(unresolved):
    return (pathlib.Path(unresolved.where.split(":")[0]).name, unresolved.function,
            unresolved.expression)


def test_every_key_the_daemon_reads_is_in_the_reference():
    keys, _ = config_keys.collect(TOP / "server")
    listed = config_keys.reference_keys(REFERENCE.read_text())
    missing = sorted({f"{k.name}{' (and its .vvvv/.vvvv.pppp forms)' if k.derived else ''}"
                      f" read at {k.where}" for k in keys if k.name.lower() not in listed})
    assert not missing, (f"keys missing from {REFERENCE.relative_to(TOP)} (add a table row):\n" +
                         "\n".join(missing))


def test_every_key_argument_is_explained():
    _, unresolved = config_keys.collect(TOP / "server")
    found = {_described(u): u for u in unresolved}
    unexplained = [f"{u.where}: `{u.expression}` in {u.function}" for d, u in found.items()
                   if d not in DYNAMIC]
    assert not unexplained, ("cannot tell which configuration key these arguments name; pass a "
                             "literal or a named constant, or add the case to DYNAMIC with the "
                             "reason:\n" + "\n".join(unexplained))
    stale = [d for d in DYNAMIC if d not in found]
    assert not stale, f"DYNAMIC entries no longer in the code: {stale}"


def test_derived_hook_keys_have_their_forms_listed():
    keys, _ = config_keys.collect(TOP / "server")
    text = REFERENCE.read_text()
    for k in keys:
        if k.derived:
            assert f"`{k.name}.vvvv.pppp`" in text, k.name


def _tree(tmp_path, files):
    for name, body in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body))
    return config_keys.collect(tmp_path)


def test_extraction_follows_the_forms_keys_take(tmp_path):
    keys, unresolved = _tree(tmp_path, {
        "a.cpp": """
            constexpr const char* LIST_KEY = "ListKey";
            // getProperty("CommentedOut", nullptr) is no read
            bool isOn(const char* key) {
                std::optional<std::string> value = getProperty(key, nullptr);
                return value && *value == "1";
            }
            std::optional<std::string> hook(const std::string& key) {
                return getRawProperty(key.c_str(), nullptr);
            }
            int findHook(const char* hookKey, uint16_t vendorId) {
                std::string vendorKey = std::string(hookKey) + "." + hex4(vendorId);
                if (auto c = hook(vendorKey)) return 1;
                return hook(hookKey) ? 1 : 0;
            }
            int step(int n, const char* name) { return findHook(name, 0); }
            void run() {
                if (isOn("FlagKey") && getBoolProperty("Plain\\"Key")) step(1, "onThing");
                setProperty(LIST_KEY, "");
                const char* text = "Local";
                getIntProperty(text, 3);
                expandPropertyText(value, "Expanded");
            }
            """,
        "keys.h": """
            struct Keys {
                const char* listKey;
                const char* portKey;
                int32_t port;
            };
            """,
        "keys.cpp": """
            Keys keysFor(bool tls) {
                if (tls) return {"TlsList", "TlsPort", 1};
                return {"PlainList", "PlainPort", 2};
            }
            void use() { getIntProperty(keysFor(true).portKey, 7); }
            """,
    })
    names = {(k.name, k.derived) for k in keys}
    assert names >= {("ListKey", False), ("FlagKey", False), ('Plain\\"Key', False),
                     ("onThing", False), ("onThing", True), ("Local", False),
                     ("Expanded", False), ("TlsPort", False), ("PlainPort", False)}
    assert not any(n == "CommentedOut" or n.endswith("List") for n, _ in names)
    assert not unresolved


def test_a_key_from_elsewhere_is_reported(tmp_path):
    _, unresolved = _tree(tmp_path, {
        "b.cpp": """
            void custom(const uint8_t* message) {
                std::string name = text(message);
                removeProperty(name);
            }
            void lookup(const char* key) { getProperty(key, nullptr); }
            void table() { handlers[3] = lookup; }
            """,
    })
    assert {(u.function, u.expression) for u in unresolved} == {
        ("custom", "name"), ("lookup", "(no call found)")}
