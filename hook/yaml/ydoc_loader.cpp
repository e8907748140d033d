// The loader: libyaml events to one typed document, with anchors, merge keys and the YAML 1.1
// rules for duplicate keys. Collections are read with an explicit stack, never by recursion.
#include "yaml/regular_file.h"
#include "yaml/ydoc_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>
#include <yaml.h>

namespace {

constexpr char kCorePrefix[] = "tag:yaml.org,2002:";

// The prefix is matched first, so the second comparison starts within the tag's bytes.
bool isCoreTag(const char* tag, const char* name) {
    return strncmp(tag, kCorePrefix, sizeof kCorePrefix - 1) == 0 &&
           strcmp(tag + sizeof kCorePrefix - 1, name) == 0;
}

void valueTagError(YDoc* doc) {
    ydocSetError(doc, "could not determine a constructor for the tag '%s'", YDOC_VALUE_TAG);
}

bool isNan(const YNode* n) {
    return n->type == YTYPE_FLOAT && std::isnan(n->real);
}

bool keysEqual(const YNode* a, const YNode* b) {
    if (a == b) return true;
    bool aNumber = ydocIsNumber(a), bNumber = ydocIsNumber(b);
    if (aNumber && bNumber) {
        // ydocCompareNumbers calls a NaN equal to anything, so NaNs are settled before it. Two
        // separate NaN nodes match only if both carry `nanLiteral`; one node shared through an
        // alias has matched above.
        if (isNan(a) || isNan(b)) return isNan(a) && isNan(b) && a->nanLiteral && b->nanLiteral;
        return ydocCompareNumbers(a, b) == 0;
    }
    if (aNumber || bNumber || a->type != b->type) return false;
    switch (a->type) {
    case YTYPE_NULL:
        return true;
    case YTYPE_STR:
    case YTYPE_DATE:
        return a->textLength == b->textLength && memcmp(a->text, b->text, a->textLength) == 0;
    case YTYPE_DATETIME:
        // `fits` tells whether a time zone was given, so a datetime with a zone never equals one
        // without.
        return a->fits == b->fits && a->value == b->value && a->real == b->real;
    default:
        return false;
    }
}

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

uint64_t hashBytes(uint64_t seed, const char* p, size_t n) {
    uint64_t h = 1469598103934665603ull ^ seed;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

// Equal keys hash alike: numbers of every type hash by their mathematical value.
uint64_t keyHash(const YNode* k) {
    switch (k->type) {
    case YTYPE_BOOL:
        return mix(1, static_cast<uint64_t>(k->value));
    case YTYPE_INT:
        // An int beyond 64 bits hashes its decimal text with seed 1, as the float branch does for
        // whole values of that size.
        return k->fits ? mix(1, static_cast<uint64_t>(k->value))
                       : hashBytes(1, k->text, k->textLength);
    case YTYPE_FLOAT: {
        double v = k->real;
        // One hash for all NaNs; keysEqual then tells them apart.
        if (std::isnan(v)) return 7;
        // Infinities and fractions equal no int, so hashing their bits cannot separate equal keys.
        if (std::isinf(v) || std::floor(v) != v) {
            uint64_t bits;
            memcpy(&bits, &v, sizeof bits);
            return mix(3, bits);
        }
        // The upper bound is exclusive because 2^63 itself does not fit, and converting a double
        // out of range is undefined. 1.0 hashes like the int 1 here, and -0.0 like 0.
        if (v >= -9223372036854775808.0 && v < 9223372036854775808.0)
            return mix(1, static_cast<uint64_t>(static_cast<int64_t>(v)));
        // Gives the digits an equal int node holds as text: 1e20 prints as 1 and twenty zeros. The
        // largest double has 309 digits, so 400 bytes are enough.
        char text[400];
        int n = snprintf(text, sizeof text, "%.0f", v);
        return hashBytes(1, text, n);
    }
    case YTYPE_STR:
        return hashBytes(4, k->text, k->textLength);
    case YTYPE_DATE:
        return hashBytes(5, k->text, k->textLength);
    case YTYPE_DATETIME:
        return mix(mix(6, static_cast<uint64_t>(k->value)), static_cast<uint64_t>(k->real));
    default:
        return 0;
    }
}

// Builds the tree from parser events. A scalar, an alias or a new collection goes through attach()
// to the innermost open collection, and end() completes and closes that collection. The nodes
// belong to `doc`, so a failing step just returns false after setting the error, and
// ydocLoadString frees what was built.
struct Loader {
    YDoc* doc = nullptr;
    std::unordered_map<std::string, YNode*> anchors; // a later definition replaces an earlier
    std::vector<YNode*> open;                        // collections being read, innermost last
    bool sawDocument = false;

    // With nothing open the node becomes the root. A value key is refused here only as the root;
    // inside a collection its position matters, so completeMapping and checkSequences decide
    // later.
    bool attach(YNode* node) {
        if (open.empty()) {
            if (node->isValueKey) {
                valueTagError(doc);
                return false;
            }
            doc->root = node;
            return true;
        }
        if (ydocAppendItem(open.back(), node) < 0) {
            ydocSetError(doc, "out of memory");
            return false;
        }
        return true;
    }

    void addAnchor(const yaml_char_t* anchor, YNode* node) {
        if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = node;
    }

    bool scalar(const yaml_event_t& ev) {
        YNode* node = ydocNewNode(doc, YTYPE_NULL);
        if (!node) {
            ydocSetError(doc, "out of memory");
            return false;
        }
        const auto& s = ev.data.scalar;
        if (ydocConstructScalar(doc, node, reinterpret_cast<const char*>(s.value), s.length,
                                reinterpret_cast<const char*>(s.tag),
                                s.style == YAML_PLAIN_SCALAR_STYLE) < 0)
            return false;
        addAnchor(s.anchor, node);
        return attach(node);
    }

    // Attaches the same node again, not a copy, so a node can have several parents and a change to
    // it shows in all of them.
    bool alias(const yaml_event_t& ev) {
        const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        auto found = anchors.find(name);
        if (found == anchors.end()) {
            ydocSetError(doc, "found undefined alias '%s'", name);
            return false;
        }
        return attach(found->second);
    }

    bool start(const yaml_event_t& ev, bool mapping) {
        const char* tag = reinterpret_cast<const char*>(mapping ? ev.data.mapping_start.tag
                                                                : ev.data.sequence_start.tag);
        const yaml_char_t* anchor =
            mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
        // "!" counts as no tag. A set is read as a mapping, and omap or pairs as a sequence; the
        // tree does not record the difference, so the document is marked as one the writer
        // refuses.
        if (tag && strcmp(tag, "!") != 0 && !isCoreTag(tag, mapping ? "map" : "seq")) {
            if (mapping ? isCoreTag(tag, "set") : isCoreTag(tag, "omap") || isCoreTag(tag, "pairs"))
                doc->notReproducible = 1;
            else {
                ydocSetError(doc, "could not determine a constructor for the tag '%s'", tag);
                return false;
            }
        }
        // `open` holds the levels already entered: the 1000th nested collection is accepted and
        // the 1001st refused. The parser counts lines from 0, hence the + 1.
        if (open.size() >= YDOC_MAX_DEPTH) {
            ydocSetError(doc, "yaml: nesting deeper than %d levels at line %lu", YDOC_MAX_DEPTH,
                         static_cast<unsigned long>(ev.start_mark.line + 1));
            return false;
        }
        YNode* node = ydocNewNode(doc, mapping ? YTYPE_MAP : YTYPE_SEQ);
        if (!node) {
            ydocSetError(doc, "out of memory");
            return false;
        }
        // Registered before the content is read, so an alias inside the collection can refer to
        // the collection itself. It is attached before being pushed, or it would become its own
        // child.
        addAnchor(anchor, node);
        if (!attach(node)) return false;
        node->underConstruction = 1;
        open.push_back(node);
        return true;
    }

    // Appends the pairs that a merge key's value contributes, from one mapping or a list of them.
    // The order matters because fold() lets the last value of a key win.
    bool merge(const YNode* value, std::vector<YNode*>& pairs) {
        auto take = [&](const YNode* m) {
            // Until a mapping is complete its `count` counts pointers, not pairs, so the copy
            // below would run past its items.
            if (m->underConstruction) {
                ydocSetError(doc, "merge of a mapping that contains the merge itself");
                return false;
            }
            pairs.insert(pairs.end(), m->items, m->items + 2 * m->count);
            return true;
        };
        if (value->type == YTYPE_MAP) return take(value);
        if (value->type != YTYPE_SEQ) {
            ydocSetError(doc, "expected a mapping or list of mappings for merging");
            return false;
        }
        // Walked backwards so that earlier mappings win: for a list A, B the pairs of B come first
        // and those of A replace them.
        for (uint32_t i = value->count; i-- > 0;) {
            if (value->items[i]->type != YTYPE_MAP) {
                ydocSetError(doc, "expected a mapping for merging");
                return false;
            }
            if (!take(value->items[i])) return false;
        }
        return true;
    }

    // Keeps each key's first place and its last value.
    static void fold(const std::vector<YNode*>& pairs, std::vector<YNode*>& out) {
        size_t n = pairs.size() / 2;
        // Few pairs are compared one by one; beyond 16 a hash index avoids quadratic work. Both
        // ways must give the same result: a:1, b:2, a:3 becomes a:3, b:2.
        if (n <= 16) {
            for (size_t i = 0; i < n; i++) {
                size_t k = 0;
                while (k < out.size() && !keysEqual(out[k], pairs[2 * i]))
                    k += 2;
                if (k < out.size())
                    out[k + 1] = pairs[2 * i + 1];
                else
                    out.insert(out.end(), {pairs[2 * i], pairs[2 * i + 1]});
            }
            return;
        }
        // Maps a key's hash to the key's index in `out`. Indexes stay valid when `out` grows, and
        // several entries per hash are needed because unequal keys can collide.
        std::unordered_multimap<uint64_t, size_t> placed;
        placed.reserve(n);
        for (size_t i = 0; i < n; i++) {
            uint64_t h = keyHash(pairs[2 * i]);
            auto range = placed.equal_range(h);
            bool replaced = false;
            for (auto it = range.first; it != range.second && !replaced; ++it)
                if (keysEqual(out[it->second], pairs[2 * i])) {
                    out[it->second + 1] = pairs[2 * i + 1];
                    replaced = true;
                }
            if (replaced) continue;
            placed.emplace(h, out.size());
            out.insert(out.end(), {pairs[2 * i], pairs[2 * i + 1]});
        }
    }

    // Turns the raw key and value list into the final pairs: checks the keys, expands merge keys,
    // folds duplicates and writes the result back. Afterwards `count` counts pairs instead of
    // pointers, so it must run exactly once for a mapping.
    bool completeMapping(YNode* m) {
        const size_t n = m->count / 2;
        bool merging = false;
        for (size_t i = 0; i < n; i++) {
            const YNode* key = m->items[2 * i];
            // Checked ahead of everything else, since keyHash and keysEqual do not look into
            // collections.
            if (key->type == YTYPE_SEQ || key->type == YTYPE_MAP) {
                ydocSetError(doc, "found unhashable key");
                return false;
            }
        }
        for (size_t i = 0; i < n; i++) {
            if (m->items[2 * i + 1]->isValueKey) {
                valueTagError(doc);
                return false;
            }
            // As a key the node is an ordinary one. Clearing the flag also lets a sequence that
            // shares the node through an alias pass checkSequences.
            m->items[2 * i]->isValueKey = 0;
            merging |= m->items[2 * i]->isMergeKey != 0;
        }
        std::vector<YNode*> pairs;
        if (merging) {
            // Merged pairs go first and the mapping's own after them, so an own value overrides a
            // merged one while the key keeps the merged place. With a:1 merged and a:2 written
            // here, the result is a:2.
            for (size_t i = 0; i < n; i++)
                if (m->items[2 * i]->isMergeKey && !merge(m->items[2 * i + 1], pairs)) return false;
            for (size_t i = 0; i < n; i++)
                if (!m->items[2 * i]->isMergeKey)
                    pairs.insert(pairs.end(), {m->items[2 * i], m->items[2 * i + 1]});
        } else {
            pairs.assign(m->items, m->items + 2 * n);
        }
        std::vector<YNode*> folded;
        folded.reserve(pairs.size());
        fold(pairs, folded);
        // Only merging can add pairs, so without it the existing array is large enough. `capacity`
        // is a 32-bit field; a larger need is reported as lack of memory.
        if (folded.size() > m->capacity) {
            uint64_t capacity = m->capacity ? m->capacity : 8;
            while (capacity < folded.size())
                capacity *= 2;
            auto** grown = capacity > UINT32_MAX
                               ? nullptr
                               : static_cast<YNode**>(realloc(m->items, capacity * sizeof(YNode*)));
            // The old array still belongs to the node and is freed with the document.
            if (!grown) {
                ydocSetError(doc, "out of memory");
                return false;
            }
            m->items = grown;
            m->capacity = static_cast<uint32_t>(capacity);
        }
        // A mapping without pairs may have no array at all, and memcpy must not be given a null
        // pointer.
        if (!folded.empty()) memcpy(m->items, folded.data(), folded.size() * sizeof(YNode*));
        m->count = static_cast<uint32_t>(folded.size() / 2);
        return true;
    }

    bool end(bool mapping) {
        YNode* node = open.back();
        // Runs while `underConstruction` is still set, so a mapping that merges itself, as in &a
        // {<<: *a}, is refused.
        if (mapping && !completeMapping(node)) return false;
        node->underConstruction = 0;
        open.pop_back();
        return true;
    }

    // Runs at the end of the stream, when completeMapping has cleared the flag on all nodes used
    // as keys. Going through `nodes` visits each sequence once, however often it is aliased.
    bool checkSequences() {
        for (uint32_t i = 0; i < doc->nodeCount; i++) {
            const YNode* n = doc->nodes[i];
            if (n->type != YTYPE_SEQ) continue;
            for (uint32_t k = 0; k < n->count; k++)
                if (n->items[k]->isValueKey) {
                    valueTagError(doc);
                    return false;
                }
        }
        return true;
    }

    // One event; false on an error, `finished` at stream end.
    bool handle(const yaml_event_t& ev, bool& finished) {
        switch (ev.type) {
        case YAML_DOCUMENT_START_EVENT:
            // A stream without any document is no error: the root stays null.
            if (sawDocument) {
                ydocSetError(doc, "expected a single document in the stream");
                return false;
            }
            sawDocument = true;
            return true;
        case YAML_ALIAS_EVENT:
            return alias(ev);
        case YAML_SCALAR_EVENT:
            return scalar(ev);
        case YAML_SEQUENCE_START_EVENT:
            return start(ev, false);
        case YAML_MAPPING_START_EVENT:
            return start(ev, true);
        case YAML_SEQUENCE_END_EVENT:
            return end(false);
        case YAML_MAPPING_END_EVENT:
            return end(true);
        case YAML_STREAM_END_EVENT:
            finished = true;
            return checkSequences();
        // The stream start and document end carry nothing to build.
        default:
            return true;
        }
    }

    // Pulls events until the stream ends or a step fails. The parser reads `bytes` in place, so
    // they must stay valid until this returns.
    bool run(const char* bytes, size_t length) {
        yaml_parser_t parser;
        if (!yaml_parser_initialize(&parser)) {
            ydocSetError(doc, "out of memory");
            return false;
        }
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes),
                                     length);
        bool ok = true, finished = false;
        while (ok && !finished) {
            yaml_event_t ev;
            // A failed parse yields no event, so the loop is left before the delete below.
            if (!yaml_parser_parse(&parser, &ev)) {
                ydocSetError(doc, "yaml: %s at line %lu",
                             parser.problem ? parser.problem : "parse error",
                             static_cast<unsigned long>(parser.problem_mark.line + 1));
                ok = false;
                break;
            }
            ok = handle(ev, finished);
            yaml_event_delete(&ev);
        }
        yaml_parser_delete(&parser);
        return ok;
    }
};

} // namespace

// Frees the previous content first, so `doc` must be zeroed or hold an earlier result; an
// uninitialized record would have stray pointers freed.
int ydocLoadString(YDoc* doc, const char* bytes, size_t length) {
    ydocFree(doc);
    bool ok;
    try {
        Loader loader;
        loader.doc = doc;
        ok = loader.run(bytes, length);
    } catch (const std::bad_alloc&) {
        ydocSetError(doc, "out of memory");
        ok = false;
    }
    if (ok) return 0;
    // ydocFree clears the error as well, so the text is saved around it. The caller then has an
    // empty document with just the reason.
    char error[sizeof doc->error];
    memcpy(error, doc->error, sizeof error);
    ydocFree(doc);
    memcpy(doc->error, error, sizeof error);
    return -1;
}

// Reads the file, then parses it from memory. An empty file loads successfully with a null root.
int ydocLoadFile(YDoc* doc, const char* path) {
    ydocFree(doc);
    char* bytes = nullptr;
    size_t length = 0;
    if (const char* reason = readRegularFile(path, &bytes, &length)) {
        if (reason == kRegularFileOutOfMemory)
            ydocSetError(doc, "out of memory");
        else
            ydocSetError(doc, "%s", reason);
        return -1;
    }
    int rc = ydocLoadString(doc, bytes, length);
    // Freed only now because the parser works directly on this buffer.
    free(bytes);
    return rc;
}
