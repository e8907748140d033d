// Load and save of a 1 MiB panel-like YAML document by the hook program's YAML layer, against
// PyYAML's libyaml-accelerated loader and dumper on the same document in the same run.
#include "yaml/ydoc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The client entries fill the first half of the target size and the device entries the rest. Size
// is checked before an entry is added, so the text ends at or slightly above the target. The fixed
// seed gives the same random sequence in every run, which keeps timings comparable.
std::string panelDocument(size_t target) {
    std::mt19937 rng(42);
    // Gives 0 to max - 1, so max must be above zero.
    auto n = [&](int max) { return static_cast<int>(rng() % max); };
    std::string out = "server:\n  name: Tessaralink hub\n  port: 7575\n  tls: true\n"
                      "  created: 2024-03-01 10:00:00Z\n  ratio: 0.75\nclients:\n";
    int i = 0;
    while (out.size() < target / 2) {
        out += "- name: client" + std::to_string(i) + "\n  ip: 192.0.2." + std::to_string(n(255)) +
               "\n  user: user" + std::to_string(n(1000)) +
               "\n  password: " + std::to_string(rng()) + std::to_string(rng()) +
               "\n  enabled: " + (n(2) ? "yes" : "no") + "\n  ports: [" + std::to_string(n(8)) +
               ", " + std::to_string(n(8)) + "]\n  weight: " + std::to_string(n(1000)) + "." +
               std::to_string(n(100)) + "\n";
        i++;
    }
    // The counter runs on from the clients and ends every device key, as in "1-4.5210", so no two
    // keys of this mapping are equal.
    out += "devices:\n";
    while (out.size() < target) {
        // The doubled backslash puts a YAML escape into the text, so the loader has to decode it
        // inside the quotes. The date digit is 1 to 9, which keeps each date valid.
        out += "  1-" + std::to_string(n(9)) + "." + std::to_string(i) +
               ":\n    nickname: \"Printer " + std::to_string(i) + " \\u00e9tage " +
               std::to_string(n(9)) + "\"\n    autoConnect: " + (n(2) ? "true" : "false") +
               "\n    vendor: 0x" + std::to_string(1000 + n(8999)) + "\n    seen: 2024-01-0" +
               std::to_string(1 + n(9)) + "\n    note: ~\n";
        i++;
    }
    return out;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sorts its own copy, so the caller's list keeps its order. With 15 values it takes index 7, the
// middle one; an empty list is not allowed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    const int runs = 15;
    std::string text = panelDocument(1 << 20);
    // mkstemp writes the final name into this array, so it cannot be a string constant. Only the
    // Python side reads the file; the C++ side loads from memory.
    char path[] = "/tmp/yaml_benchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return 1;
    close(fd);

    std::vector<double> loads, saves;
    size_t written = 0;
    for (int r = 0; r < runs; r++) {
        YDoc doc{};
        auto t0 = std::chrono::steady_clock::now();
        if (ydocLoadString(&doc, text.data(), text.size()) < 0) {
            fprintf(stderr, "load failed: %s\n", doc.error);
            return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        char* out = ydocSave(&doc, &written);
        auto t2 = std::chrono::steady_clock::now();
        if (!out) {
            fprintf(stderr, "save failed: %s\n", doc.error);
            return 1;
        }
        // Freeing happens after the last clock reading and counts in neither time.
        free(out);
        ydocFree(&doc);
        loads.push_back(seconds(t1 - t0));
        saves.push_back(seconds(t2 - t1));
    }
    printf("document: %zu bytes in, %zu bytes written; median of %d runs\n", text.size(), written,
           runs);
    printf("%-34s load %8.2f ms   save %8.2f ms\n", "ydoc (libyaml events, C++)",
           median(loads) * 1e3, median(saves) * 1e3);
    // The child process writes to the same output. Without the flush, buffered lines could appear
    // after the Python result when output goes to a pipe.
    fflush(stdout);

    std::string script =
        "import sys, time, statistics, yaml\n"
        "text = open(sys.argv[1], 'rb').read()\n"
        "loads, dumps = [], []\n"
        "for _ in range(" +
        std::to_string(runs) +
        "):\n"
        "    t0 = time.perf_counter(); v = yaml.load(text, Loader=yaml.CSafeLoader)\n"
        "    t1 = time.perf_counter()\n"
        "    yaml.dump(v, Dumper=yaml.CSafeDumper, default_flow_style=False, allow_unicode=True,"
        " width=80, indent=2, sort_keys=True)\n"
        "    t2 = time.perf_counter(); loads.append(t1 - t0); dumps.append(t2 - t1)\n"
        "print('%-34s load %8.2f ms   save %8.2f ms' % ('PyYAML CSafeLoader/CSafeDumper',"
        " statistics.median(loads) * 1e3, statistics.median(dumps) * 1e3))\n";
    // The shell expands the variable inside double quotes and does not parse the result again, so
    // the script's own quotes and parentheses need no escaping.
    std::string command = "/usr/bin/python3 -c \"$TL_BENCH_SCRIPT\" " + std::string(path);
    setenv("TL_BENCH_SCRIPT", script.c_str(), 1);
    int rc = system(command.c_str());
    unlink(path);
    return rc == 0 ? 0 : 1;
}
