// The YAML layer against an independent implementation (PyYAML with its libyaml bindings, run
// as a process): loaded values and success or failure over generated scalars and panel-like
// documents, and the written bytes against PyYAML's dump of the same values.
#include "yaml/ydoc.h"
#include "yaml_corpus.h"
#include "ydoc_canon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct OracleResult {
    bool loaded = false;
    std::string canon;
    bool dumped = false;
    std::string dump; // raw bytes
};

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<OracleResult> runOracle(const std::vector<std::string>& docs) {
    char dir[] = "/tmp/yoracleXXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    {
        std::ofstream f(in, std::ios::binary);
        for (const std::string& d : docs)
            f << d.size() << "\n" << d;
    }
    std::string command =
        "/usr/bin/python3 " TL_TESTS_DIR "/hook/yaml_oracle.py < " + in + " > " + out;
    int rc = system(command.c_str());
    std::vector<OracleResult> results;
    std::ifstream f(out, std::ios::binary);
    std::string line;
    while (rc == 0 && std::getline(f, line)) {
        OracleResult r;
        r.loaded = line != "L!";
        if (r.loaded) r.canon = line.substr(2);
        if (!std::getline(f, line)) break;
        r.dumped = line != "D!";
        if (r.dumped) r.dump = unhex(line.substr(2));
        results.push_back(r);
    }
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    return results;
}

int typeClass(const YNode* k) {
    switch (k->type) {
    case YTYPE_BOOL:
    case YTYPE_INT:
    case YTYPE_FLOAT:
        return 1;
    default:
        return k->type;
    }
}

// Documents whose written form differs only by the known divergences of this writer's rules.
bool writerComparable(const YDoc& doc, const std::string& text) {
    if (doc.notReproducible) return false;
    // PyYAML writes bytes as !!binary; here a binary is a str.
    if (text.find("!!binary") != std::string::npos) return false;
    for (uint32_t i = 0; i < doc.nodeCount; i++) {
        const YNode* m = doc.nodes[i];
        if (m->type != YTYPE_MAP || m->count < 2) continue;
        int classes = 0, fits = 0;
        for (uint32_t k = 0; k < m->count; k++) {
            const YNode* key = m->items[2 * k];
            classes |= 1 << typeClass(key);
            // NaN keys: PyYAML's sort compares NaN as unordered and keeps no defined order.
            if (key->type == YTYPE_FLOAT && std::isnan(key->real)) return false;
            if (key->type == YTYPE_DATETIME) fits |= key->fits ? 1 : 2;
            // Keys beyond U+FFFF: ordered by UTF-16 units here, by code points there.
            if (key->type == YTYPE_STR)
                for (uint32_t b = 0; b < key->textLength; b++)
                    if (static_cast<unsigned char>(key->text[b]) >= 0xF0) return false;
        }
        // Keys of mixed types: PyYAML cannot sort them and keeps the loaded order.
        if (classes & (classes - 1)) return false;
        // Zoned beside naive datetimes: refused here, left unsorted there.
        if (fits == 3) return false;
    }
    return true;
}

// A scalar text that falls under a known divergence of the loader's rules.
bool scalarExcluded(const std::string& text) {
    // The "._" family: the YAML 1.1 float pattern as written takes ".", "_" as a float (which
    // then fails); PyYAML's later pattern wants a digit after the dot and keeps a string.
    return text.find("._") != std::string::npos;
}

void compareAll(const std::vector<std::string>& docs, int& written) {
    std::vector<OracleResult> oracle = runOracle(docs);
    ASSERT_EQ(oracle.size(), docs.size()) << "the Python reading did not run";
    int failures = 0;
    written = 0;
    for (size_t i = 0; i < docs.size() && failures < 20; i++) {
        const std::string& text = docs[i];
        YDoc doc{};
        int rc = ydocLoadString(&doc, text.data(), text.size());
        if (!oracle[i].loaded) {
            if (rc == 0) {
                ADD_FAILURE() << "loads here, not there:\n" << text << "\n" << ydocCanon(doc.root);
                failures++;
            }
            ydocFree(&doc);
            continue;
        }
        if (rc != 0) {
            ADD_FAILURE() << "fails here (" << doc.error << "), loads there:\n" << text;
            failures++;
            continue;
        }
        std::string mine = ydocCanon(doc.root);
        if (mine != oracle[i].canon) {
            ADD_FAILURE() << "values differ:\n"
                          << text << "\nhere:  " << mine << "\nthere: " << oracle[i].canon;
            failures++;
        } else if (oracle[i].dumped && writerComparable(doc, text)) {
            size_t length = 0;
            char* out = ydocSave(&doc, &length);
            if (!out) {
                ADD_FAILURE() << "refused (" << doc.error << "):\n" << text;
                failures++;
            } else {
                std::string saved(out, length);
                free(out);
                written++;
                if (saved != oracle[i].dump) {
                    ADD_FAILURE() << "written bytes differ:\n"
                                  << text << "\nhere:\n"
                                  << saved << "\nthere:\n"
                                  << oracle[i].dump;
                    failures++;
                }
                // What the writer wrote is written again unchanged.
                EXPECT_EQ(loadAndSave(saved), saved);
            }
        }
        ydocFree(&doc);
    }
}

TEST(YamlDifferential, PlainScalarsResolveAsPyYamlResolves) {
    CorpusRng rng(20261215);
    std::vector<std::string> docs;
    for (int i = 0; i < 20000; i++) {
        std::string s = randomPlainScalar(rng);
        if (scalarExcluded(s)) continue;
        docs.push_back("- " + s + "\n");
        YKind kind = ydocResolvePlain(s.data(), s.size());
        // Explicit tags on texts of their own kind; a hex text under !!float is read by the C
        // library's conversion here and refused there, so it is left out.
        if (kind == YKIND_INT) docs.push_back("- !!int " + s + "\n");
        if ((kind == YKIND_INT && s.find('x') == std::string::npos) || kind == YKIND_FLOAT)
            docs.push_back("- !!float " + s + "\n");
        if (kind == YKIND_TIMESTAMP) docs.push_back("- !!timestamp " + s + "\n");
        if (i % 4 == 0) docs.push_back("- !!bool " + s + "\n");
        if (i % 4 == 1) docs.push_back("- ! '" + s + "'\n");
        if (i % 4 == 2) docs.push_back("- !!str " + s + "\n");
    }
    int written = 0;
    compareAll(docs, written);
    EXPECT_GT(written, 1000);
}

TEST(YamlDifferential, PanelDocumentsLoadAndWriteAsPyYaml) {
    CorpusRng rng(4250);
    std::vector<std::string> docs;
    while (docs.size() < 4000) {
        std::string d = randomPanelDocument(rng);
        if (!scalarExcluded(d)) docs.push_back(d);
    }
    int written = 0;
    compareAll(docs, written);
    EXPECT_GT(written, 500);
}

} // namespace
