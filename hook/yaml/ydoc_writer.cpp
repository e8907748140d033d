// The writer: canonical block-style YAML through libyaml's emitter. Walks use explicit stacks,
// so that a document's shape never decides how deep the C stack goes.
#include "yaml/ydoc_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>
#include <yaml.h>

namespace {

// ydocSave puts this text in place of any other error once notReproducible is set.
constexpr char kRefusal[] = "qorusb.yml uses YAML that this writer does not reproduce like 4.25";
// Bits of emitFlags: mark sets kVisited and represent sets kWritten. run clears both at the start,
// so the same document can be saved again.
constexpr int32_t kVisited = 1;
constexpr int32_t kWritten = 2;

// Growing buffer behind libyaml's write handler. `length` leaves out the closing NUL, and `data`
// is a malloc block that ydocSave hands to its caller or frees.
struct Output {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
};

// libyaml's write handler: returning 0 makes the emitter fail, 1 lets it go on.
int writeOutput(void* context, unsigned char* buffer, size_t size) {
    auto* out = static_cast<Output*>(context);
    // The extra byte is for the NUL. A first write of 5000 bytes needs 5001, so the capacity goes
    // from 4096 to 8192.
    if (out->length + size + 1 > out->capacity) {
        size_t capacity = out->capacity ? out->capacity : 4096;
        while (capacity < out->length + size + 1)
            capacity *= 2;
        auto* grown = static_cast<char*>(realloc(out->data, capacity));
        // A failed realloc leaves the old block in place, still owned by `out` for ydocSave to
        // free.
        if (!grown) return 0;
        out->data = grown;
        out->capacity = capacity;
    }
    memcpy(out->data + out->length, buffer, size);
    out->length += size;
    out->data[out->length] = '\0';
    return 1;
}

// The other scalars get neither anchor nor alias: a shared one is written out in full at each
// place.
bool takesAnchor(const YNode* n) {
    return n->type == YTYPE_DATE || n->type == YTYPE_DATETIME || n->type == YTYPE_SEQ ||
           n->type == YTYPE_MAP;
}

struct FreeDeleter {
    void operator()(uint32_t* p) const { free(p); }
};

// Works in two passes over the same graph: mark finds the nodes that need an anchor, then node
// writes the events. Both take a mapping's pairs in the order that `order` gives, so anchor
// numbers follow the output.
struct Writer {
    YDoc* doc;
    yaml_emitter_t emitter;
    std::unordered_map<const YNode*, std::unique_ptr<uint32_t, FreeDeleter>> orders;
    int nextAnchor = 0;

    // Sorts a mapping's keys at the first request and keeps the result. The pointer belongs to
    // `orders` and stays valid as long as the Writer, even when the table rehashes. Null means
    // that the sort failed.
    const uint32_t* order(const YNode* mapping) {
        auto found = orders.find(mapping);
        if (found != orders.end()) return found->second.get();
        uint32_t* sorted = ydocSortKeys(doc, mapping);
        if (!sorted) return nullptr;
        return orders.emplace(mapping, sorted).first->second.get();
    }

    // Numbers the nodes met more than once, in the order the output meets them.
    bool mark(YNode* root) {
        std::vector<YNode*> pending{root};
        while (!pending.empty()) {
            YNode* n = pending.back();
            pending.pop_back();
            if (!takesAnchor(n)) continue;
            // The number is given at the second meeting, and the children are not walked again,
            // which also ends cycles. For distinct lists met as A, B, B, A, B becomes id001 and A
            // id002.
            if (n->emitFlags & kVisited) {
                if (!n->anchorNumber) n->anchorNumber = ++nextAnchor;
                continue;
            }
            n->emitFlags |= kVisited;
            if (n->type == YTYPE_SEQ) {
                // Pushed last to first, because the stack hands them back in reverse.
                for (uint32_t i = n->count; i-- > 0;)
                    pending.push_back(n->items[i]);
            } else if (n->type == YTYPE_MAP) {
                const uint32_t* sorted = order(n);
                if (!sorted) return false;
                for (uint32_t i = n->count; i-- > 0;) {
                    // The value goes in before its key, so the key is popped first. Pair k has its
                    // key at items[2k] and its value at items[2k + 1].
                    pending.push_back(n->items[2 * sorted[i] + 1]);
                    pending.push_back(n->items[2 * sorted[i]]);
                }
            }
        }
        return true;
    }

    // The emitter takes over the event's memory even when it fails, so callers never delete an
    // event after this.
    bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&emitter, &ev) != 0; }

    // `plain` and `quoted` say whether the tag may be left out in that style. With both false the
    // emitter writes the tag; with only `quoted` true it puts the text in quotes instead.
    bool scalar(const char* anchor, const char* tag, const std::string& text, bool plain,
                bool quoted) {
        yaml_event_t ev;
        if (!yaml_scalar_event_initialize(&ev, reinterpret_cast<const yaml_char_t*>(anchor),
                                          reinterpret_cast<const yaml_char_t*>(tag),
                                          reinterpret_cast<const yaml_char_t*>(text.data()),
                                          static_cast<int>(text.size()), plain, quoted,
                                          YAML_ANY_SCALAR_STYLE))
            return false;
        return emit(ev);
    }

    // Writes one node; a collection's start event only (its children follow from `run`).
    bool represent(YNode* n) {
        // A node that is already written appears again only as an alias. mark met it twice along
        // the same links, so its anchorNumber is not 0 here.
        if (takesAnchor(n) && (n->emitFlags & kWritten)) {
            char name[32];
            snprintf(name, sizeof name, "id%03d", n->anchorNumber);
            yaml_event_t ev;
            if (!yaml_alias_event_initialize(&ev, reinterpret_cast<const yaml_char_t*>(name)))
                return false;
            return emit(ev);
        }
        char anchorText[32];
        const char* anchor = nullptr;
        if (takesAnchor(n)) {
            // Set before any child is written, so a collection that contains itself meets an alias
            // inside and the walk ends.
            n->emitFlags |= kWritten;
            if (n->anchorNumber) {
                snprintf(anchorText, sizeof anchorText, "id%03d", n->anchorNumber);
                anchor = anchorText;
            }
        }
        yaml_event_t ev;
        auto* a = reinterpret_cast<const yaml_char_t*>(anchor);
        switch (n->type) {
        case YTYPE_NULL:
            return scalar(nullptr, YAML_NULL_TAG, "null", true, false);
        case YTYPE_BOOL:
            return scalar(nullptr, YAML_BOOL_TAG, n->value ? "true" : "false", true, false);
        case YTYPE_INT:
            return scalar(nullptr, YAML_INT_TAG, std::string(n->text, n->textLength), true, false);
        case YTYPE_FLOAT: {
            std::string text = ydocFloatText(n->real);
            // If the plain text would be read back as another kind, both style flags are false and
            // the float tag is written out.
            bool implicit = ydocResolvePlain(text.data(), text.size()) == YKIND_FLOAT;
            return scalar(nullptr, YAML_FLOAT_TAG, text, implicit, false);
        }
        case YTYPE_STR: {
            if (!ydocValidUtf8(n->text, n->textLength)) {
                // Tells ydocSave to report the refusal rather than an emitter failure.
                doc->notReproducible = 1;
                return false;
            }
            // A string whose text would resolve to another kind is quoted, which keeps it a string
            // without a tag.
            bool plain = ydocResolvePlain(n->text, n->textLength) == YKIND_STR;
            return scalar(nullptr, YAML_STR_TAG, std::string(n->text, n->textLength), plain, true);
        }
        case YTYPE_DATE:
        case YTYPE_DATETIME:
            return scalar(anchor, YAML_TIMESTAMP_TAG, std::string(n->text, n->textLength), true,
                          false);
        case YTYPE_SEQ:
            if (!yaml_sequence_start_event_initialize(
                    &ev, a, reinterpret_cast<const yaml_char_t*>(YAML_SEQ_TAG), 1,
                    YAML_BLOCK_SEQUENCE_STYLE))
                return false;
            return emit(ev);
        case YTYPE_MAP:
            if (!yaml_mapping_start_event_initialize(
                    &ev, a, reinterpret_cast<const yaml_char_t*>(YAML_MAP_TAG), 1,
                    YAML_BLOCK_MAPPING_STYLE))
                return false;
            return emit(ev);
        default:
            return false;
        }
    }

    // One open collection. A mapping of 3 pairs has 6 slots, even ones for keys and odd ones for
    // values; `order` is null for a sequence.
    struct Frame {
        YNode* node;
        const uint32_t* order; // a mapping's pair order
        uint32_t next;         // the next item slot to write
    };

    bool node(YNode* root) {
        // Asked before represent, which sets kWritten itself: asked afterwards, every collection
        // would pass for an alias and lose its children.
        bool alias = takesAnchor(root) && (root->emitFlags & kWritten);
        if (!represent(root)) return false;
        if (alias || (root->type != YTYPE_SEQ && root->type != YTYPE_MAP)) return true;
        std::vector<Frame> stack{{root, root->type == YTYPE_MAP ? order(root) : nullptr, 0}};
        while (!stack.empty()) {
            Frame& f = stack.back();
            const uint32_t slots = f.node->type == YTYPE_MAP ? f.node->count * 2 : f.node->count;
            // An empty collection arrives here at once, so its end event directly follows its
            // start.
            if (f.next == slots) {
                yaml_event_t ev;
                if (f.node->type == YTYPE_MAP ? !yaml_mapping_end_event_initialize(&ev)
                                              : !yaml_sequence_end_event_initialize(&ev))
                    return false;
                if (!emit(ev)) return false;
                stack.pop_back();
                continue;
            }
            // Advanced before the push below, which may move the stack's storage and leave `f`
            // dangling. With the order {2, 0, 1}, slots 0 and 1 give items[4] and items[5], and
            // slot 2 gives items[0].
            uint32_t slot = f.next++;
            YNode* child =
                f.order ? f.node->items[2 * f.order[slot / 2] + slot % 2] : f.node->items[slot];
            bool childAlias = takesAnchor(child) && (child->emitFlags & kWritten);
            if (!represent(child)) return false;
            if (!childAlias && (child->type == YTYPE_SEQ || child->type == YTYPE_MAP)) {
                const uint32_t* childOrder = child->type == YTYPE_MAP ? order(child) : nullptr;
                if (child->type == YTYPE_MAP && !childOrder) return false;
                stack.push_back({child, childOrder, 0});
            }
        }
        return true;
    }

    bool run(Output& out) {
        // Marks and numbers of an earlier save would turn first occurrences into aliases.
        for (uint32_t i = 0; i < doc->nodeCount; i++) {
            doc->nodes[i]->emitFlags = 0;
            doc->nodes[i]->anchorNumber = 0;
        }
        // An anchor is written at the first occurrence, so the repeats must be known before any
        // output. Failing here leaves no emitter to delete.
        if (doc->root && !mark(doc->root)) return false;
        if (!yaml_emitter_initialize(&emitter)) return false;
        yaml_emitter_set_output(&emitter, writeOutput, &out);
        yaml_emitter_set_unicode(&emitter, 1);
        yaml_emitter_set_width(&emitter, 80);
        yaml_emitter_set_indent(&emitter, 2);
        yaml_emitter_set_break(&emitter, YAML_LN_BREAK);
        yaml_event_t ev;
        // The final 1 makes the document start implicit, so no "---" line is written.
        bool ok = yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING) && emit(ev) &&
                  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1) &&
                  emit(ev);
        if (ok)
            ok = doc->root ? node(doc->root) : scalar(nullptr, YAML_NULL_TAG, "null", true, false);
        // The flush passes on what the emitter still buffers; without it the end of the text could
        // be missing from `out`.
        ok = ok && yaml_document_end_event_initialize(&ev, 1) && emit(ev) &&
             yaml_stream_end_event_initialize(&ev) && emit(ev) && yaml_emitter_flush(&emitter);
        // Read before yaml_emitter_delete, which clears the emitter's fields.
        if (!ok && !doc->notReproducible)
            ydocSetError(doc, "yaml emitter: %s", emitter.problem ? emitter.problem : "failed");
        yaml_emitter_delete(&emitter);
        return ok;
    }
};

} // namespace

// Returns a NUL-terminated malloc block that the caller frees, or null with doc->error set.
// `*length` is written on success only.
char* ydocSave(YDoc* doc, size_t* length) {
    doc->error[0] = '\0';
    if (doc->notReproducible) {
        ydocSetError(doc, "%s", kRefusal);
        return nullptr;
    }
    Output out;
    bool ok;
    // The vectors, strings and table of the Writer can throw; here that becomes an ordinary
    // failure.
    try {
        Writer writer{doc, {}, {}, 0};
        ok = writer.run(out);
    } catch (const std::bad_alloc&) {
        ok = false;
        ydocSetError(doc, "yaml emitter: %s", "out of memory");
    }
    if (!ok) {
        free(out.data);
        if (doc->notReproducible) {
            doc->error[0] = '\0';
            ydocSetError(doc, "%s", kRefusal);
        } else if (!doc->error[0]) {
            ydocSetError(doc, "yaml emitter: failed");
        }
        return nullptr;
    }
    // Null means failure, so a save without output still returns an empty string.
    if (!out.data) out.data = static_cast<char*>(calloc(1, 1));
    if (!out.data) {
        ydocSetError(doc, "yaml emitter: failed");
        return nullptr;
    }
    *length = out.length;
    return out.data;
}
