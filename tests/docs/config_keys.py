"""Finds every configuration key the daemon's sources read or write.

A key is the first argument of a store call (getProperty and its kin; the second one of
expandPropertyText). The argument is followed back to a string literal through the forms the
sources use: a literal, a named constant, a local variable, a field of a struct of keys filled
by a function, and any function (or lambda) that hands one of its parameters on to a store call,
at any depth (isOn, decodeOrZero, findDeviceHook, hookStep, ...). A function that builds the
key from its parameter (a device hook's "key.vvvv.pppp") makes its callers' literals key bases.

An argument that none of these forms explains is reported as unresolved, so that a new way of
naming a key cannot slip past the check unseen.
"""

import dataclasses
import functools
import pathlib
import re

STORE_CALLS = {
    "getProperty": 0,
    "getRawProperty": 0,
    "getBoolProperty": 0,
    "getBoolPropertyOr": 0,
    "getIntProperty": 0,
    "setProperty": 0,
    "updateProperty": 0,
    "removeProperty": 0,
    "expandPropertyText": 1,
}
# Where the store itself is defined: its parameters are not keys of anybody's.
STORE_FILES = {"config_store.cpp", "config_store.h"}
CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype"}
IDENT = r"[A-Za-z_]\w*"


@dataclasses.dataclass(frozen=True)
class Key:
    name: str
    derived: bool  # the code reads forms built from this base
    where: str


@dataclasses.dataclass(frozen=True)
class Unresolved:
    expression: str
    function: str
    where: str


@dataclasses.dataclass
class Source:
    path: pathlib.Path
    text: str  # comments blanked, same length as the file
    shape: str  # text with the inside of every literal blanked too
    functions: list  # (name, params, body_start, body_end)


def _blank_comments_and_literals(raw):
    """Returns (text, shape): comments become blanks in both, literal contents only in shape."""
    text, shape = list(raw), list(raw)
    i, n = 0, len(raw)
    while i < n:
        c = raw[i]
        if raw.startswith("//", i):
            end = raw.find("\n", i)
            end = n if end < 0 else end
            for j in range(i, end):
                text[j] = shape[j] = " "
            i = end
        elif raw.startswith("/*", i):
            end = raw.find("*/", i + 2)
            end = n if end < 0 else end + 2
            for j in range(i, end):
                if raw[j] != "\n":
                    text[j] = shape[j] = " "
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and raw[j] != c:
                j += 2 if raw[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                shape[k] = "_"
            i = j + 1
        else:
            i += 1
    return "".join(text), "".join(shape)


def _match(shape, open_at):
    """Index just past the bracket closing the one at open_at (in the literal-blind shape)."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = []
    for i in range(open_at, len(shape)):
        c = shape[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")}]":
            if not stack or stack.pop() != c:
                return None
            if not stack:
                return i + 1
    return None


def _split_top(shape, text, start, end):
    """Splits text[start:end] at the commas not nested in brackets."""
    parts, depth, begin = [], 0, start
    for i in range(start, end):
        c = shape[i]
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[begin:i].strip())
            begin = i + 1
    last = text[begin:end].strip()
    if last or parts:
        parts.append(last)
    return parts


def _param_names(params):
    names = []
    for p in params:
        p = p.split("=", 1)[0].strip()
        found = re.findall(IDENT, p)
        names.append(found[-1] if found else "")
    return names


def _functions(shape, text):
    """Every function or lambda body: (name, parameter names, body start, body end)."""
    out = []
    for m in re.finditer(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:mutable\s*)?(?:->\s*[\w:<>,\s*&]+?)?\{",
                         shape):
        close = m.start()
        depth, i = 0, close
        while i >= 0:
            if shape[i] == ")":
                depth += 1
            elif shape[i] == "(":
                depth -= 1
                if depth == 0:
                    break
            i -= 1
        if i < 0:
            continue
        before = shape[:i].rstrip()
        if before.endswith("]"):
            lam = re.search(r"(" + IDENT + r")\s*=\s*\[[^\]]*\]$", before)
            name = lam.group(1) if lam else ""
        else:
            word = re.search(IDENT + r"$", before)
            name = word.group(0) if word else ""
        if not name or name in CONTROL_WORDS:
            continue
        body_start = m.end() - 1
        body_end = _match(shape, body_start)
        if body_end is None:
            continue
        params = _param_names(_split_top(shape, text, i + 1, close))
        out.append((name, params, body_start, body_end))
    return out


def load_sources(root):
    sources = []
    for path in sorted(pathlib.Path(root).rglob("*")):
        if path.suffix not in (".cpp", ".h", ".hpp", ".cc") or not path.is_file():
            continue
        text, shape = _blank_comments_and_literals(path.read_text(errors="replace"))
        sources.append(Source(path, text, shape, _functions(shape, text)))
    return sources


def _literal(expr):
    """The text of one string literal (or adjacent ones), else None."""
    if not re.fullmatch(r'\s*(?:"(?:[^"\\]|\\.)*"\s*)+', expr):
        return None
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', expr))


def _calls(src, name):
    """(position, argument list) of every call of `name` in the file, declarations left out."""
    for m in re.finditer(r"(?<![\w.:>])" + re.escape(name) + r"\s*\(", src.shape):
        before = src.shape[: m.start()].rstrip()
        word = re.search(IDENT + r"$", before)
        if word and word.group(0) not in ("return", "else", "case", "co_return"):
            continue  # "bool name(...)": a declaration or definition
        if before.endswith(("*", "&", ">")) and not before.endswith(("->", "&&")):
            continue
        open_at = m.end() - 1
        close = _match(src.shape, open_at)
        if close is None:
            continue
        yield m.start(), _split_top(src.shape, src.text, open_at + 1, close - 1)


def _enclosing(src, pos):
    best = None
    for f in src.functions:
        if f[2] <= pos < f[3] and (best is None or f[2] > best[2]):
            best = f
    return best


class _Resolver:
    def __init__(self, sources):
        self.sources = sources
        self.constants = {}
        for src in sources:
            for m in re.finditer(r"\b(?:constexpr|const)\b[^;=(){}]*?\b(" + IDENT +
                                 r')\s*(?:\[\])?\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);', src.text):
                self.constants.setdefault(m.group(1), _literal(m.group(2)))

    @functools.lru_cache(maxsize=None)
    def field_literals(self, field):
        """Literals a struct field of keys gets, from the functions that fill such structs."""
        found = []
        for src in self.sources:
            for sm in re.finditer(r"\bstruct\s+(" + IDENT + r")\s*\{", src.shape):
                end = _match(src.shape, sm.end() - 1)
                members = [m.strip() for m in src.text[sm.end():end - 1].split(";") if m.strip()]
                index = next((i for i, m in enumerate(members)
                              if re.search(r"\b" + re.escape(field) + r"\s*(?:=.*)?$", m)), None)
                if index is None:
                    continue
                found += self._struct_values(sm.group(1), field, index)
        return found

    def _struct_values(self, struct, field, index):
        values = []
        for src in self.sources:
            for name, _, start, end in src.functions:
                head = src.shape[max(0, start - 400):start]
                if not re.search(r"\b" + struct + r"\s+" + name + r"\s*\([^;{}]*$", head):
                    continue
                for rm in re.finditer(r"\breturn\s*\{", src.shape[start:end]):
                    open_at = start + rm.end() - 1
                    close = _match(src.shape, open_at)
                    items = _split_top(src.shape, src.text, open_at + 1, close - 1)
                    named = [i for i in items if i.startswith("." + field)]
                    item = named[0].split("=", 1)[1] if named else (
                        items[index] if index < len(items) else "")
                    lit = _literal(item)
                    if lit is not None:
                        values.append(lit)
        return values

    def resolve(self, src, pos, expr, depth=0):
        """('keys', [names], derived) | ('param', index, derived) | ('unresolved',)."""
        expr = expr.strip()
        lit = _literal(expr)
        if lit is not None:
            return ("keys", [lit], False)
        m = re.fullmatch(r"(" + IDENT + r")\s*\.\s*c_str\s*\(\s*\)", expr)
        if m:
            expr = m.group(1)
        func = _enclosing(src, pos)
        if re.fullmatch(IDENT, expr):
            if func and expr in func[1]:
                return ("param", func[1].index(expr), False)
            if func and depth < 8:
                init = self._local_initializer(src, func, pos, expr)
                if init is not None:
                    got = self.resolve(src, pos, init, depth + 1)
                    if got[0] != "unresolved":
                        return got
                    base = self._base_parameter(src, func, pos, init, depth)
                    if base is not None:
                        return ("param", base, True)
            if self.constants.get(expr) is not None:
                return ("keys", [self.constants[expr]], False)
            return ("unresolved",)
        m = re.fullmatch(r".*?(?:\.|->)\s*(" + IDENT + r")", expr, re.S)
        if m:
            values = self.field_literals(m.group(1))
            if values:
                return ("keys", values, False)
        return ("unresolved",)

    def _base_parameter(self, src, func, pos, init, depth):
        """The parameter a key built by concatenation starts from ("key + ..." or
        "std::string(key) + ..."), directly or through a local built the same way."""
        m = re.match(r"\s*(?:std::string\s*\(\s*(" + IDENT + r")\s*\)|(" + IDENT + r"))\s*\+", init)
        if not m:
            return None
        base = m.group(1) or m.group(2)
        if base in func[1]:
            return func[1].index(base)
        inner = self._local_initializer(src, func, pos, base)
        if inner is None or depth >= 8:
            return None
        return self._base_parameter(src, func, pos, inner, depth + 1)

    @staticmethod
    def _local_initializer(src, func, pos, name):
        body = src.text[func[2]:pos]
        found = None
        for m in re.finditer(r"\b" + re.escape(name) + r"\s*(?:=(?!=)\s*([^;]+);|[({]([^;]*)[)}]\s*;)",
                             body):
            before = body[: m.start()].rstrip()
            if re.search(r"(?:" + IDENT + r"|[*&>])$", before) or m.group(1) is not None:
                found = m.group(1) if m.group(1) is not None else m.group(2)
        return found


def _take(resolver, src, pos, expr, derived, takers, keys, unresolved):
    """Records what one key argument is; true when a new key-taking function was found."""
    where = f"{src.path}:{src.text.count(chr(10), 0, pos) + 1}"
    got = resolver.resolve(src, pos, expr)
    func = _enclosing(src, pos)
    if got[0] == "keys":
        for k in got[1]:
            keys.setdefault((k, derived or got[2]), Key(k, derived or got[2], where))
    elif got[0] == "param":
        form = (got[1], derived or got[2])
        if func[0] not in STORE_CALLS and form not in takers.setdefault(func[0], set()):
            takers[func[0]].add(form)
            return True
    else:
        fname = func[0] if func else ""
        unresolved.setdefault((src.path.name, fname, expr), Unresolved(expr, fname, where))
    return False


def collect(root):
    """Returns (keys, unresolved) for the sources under root."""
    sources = load_sources(root)
    resolver = _Resolver(sources)
    # A function may hand more than one parameter on (or two lambdas share a name).
    takers = {name: {(index, False)} for name, index in STORE_CALLS.items()}
    keys, unresolved, called = {}, {}, set()
    changed = True
    while changed:
        changed = False
        for src in sources:
            if src.path.name in STORE_FILES:
                continue
            for callee, forms in list(takers.items()):
                for index, derived in list(forms):
                    for pos, args in _calls(src, callee):
                        if index >= len(args):
                            continue
                        called.add(callee)
                        changed |= _take(resolver, src, pos, args[index], derived, takers, keys,
                                         unresolved)
    # A key-taking function reached only through a pointer hides the keys it is given.
    for name in takers.keys() - called - STORE_CALLS.keys():
        unresolved.setdefault(("", name, ""),
                              Unresolved("(no call found)", name, "a function handing a key on"))
    return list(keys.values()), list(unresolved.values())


def reference_keys(markdown):
    """Keys named in the first cell of the reference's table rows (backticked)."""
    names = set()
    for line in markdown.splitlines():
        if not line.startswith("|"):
            continue
        cells = line.split("|")
        if len(cells) > 2:
            names.update(n.lower() for n in re.findall(r"`([^`]+)`", cells[1]))
    return names
