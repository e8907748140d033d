// Seeded generators of YAML texts: plain scalars aimed at the YAML 1.1 resolver's edges, and
// documents shaped like the appliance's panel file (nested mappings, lists, anchors, merges,
// duplicate and numeric keys, flow and block styles, tags and quoting).
#pragma once

#include <random>
#include <string>

using CorpusRng = std::mt19937_64;

std::string randomPlainScalar(CorpusRng& rng);
std::string randomPanelDocument(CorpusRng& rng);
