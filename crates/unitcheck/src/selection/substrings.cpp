/*
 * Builds an automaton from the patterns and then runs a text through it byte by byte. The
 * constructor lays the patterns into a trie and links the nodes to their fallbacks; it calls step
 * while linking, which works because step then follows links of shallower nodes that are already
 * settled. found_in reads the finished tables and stops at the first match.
 */
#include "selection/substrings.hpp"

#include <deque>

namespace unitcheck {
namespace {

std::uint64_t key(std::uint32_t node, unsigned char byte) {
    return std::uint64_t{node} << 8 | byte;
}

}  // namespace

SubstringSet::SubstringSet(std::span<const std::string> patterns) : nodes_(1) {
    for (const std::string& pattern : patterns) {
        std::uint32_t node = 0;
        for (const char c : pattern) {
            const auto [edge, added] = edges_.try_emplace(key(node, static_cast<unsigned char>(c)),
                                                          std::uint32_t(nodes_.size()));
            if (added) nodes_.emplace_back();
            node = edge->second;
        }
        nodes_[node].ends = true;
    }
    // Breadth first, so that a node's fallback is settled before its children's: the child of
    // `node` by `byte` falls back to where `byte` leads from `node`'s fallback.
    std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(nodes_.size());
    for (const auto& [edge, child] : edges_)
        children[edge >> 8].emplace_back(static_cast<unsigned char>(edge & 0xFF), child);
    std::deque<std::uint32_t> queue{0};
    while (!queue.empty()) {
        const std::uint32_t node = queue.front();
        queue.pop_front();
        for (const auto& [byte, child] : children[node]) {
            // Without the test for the root, step(0, byte) would find the edge to this very child,
            // and the node would fall back to itself for ever.
            nodes_[child].fallback = node == 0 ? 0 : step(nodes_[node].fallback, byte);
            // With "shes" and "he", the node for "she" falls back to "he" and so counts as an end.
            nodes_[child].ends = nodes_[child].ends || nodes_[nodes_[child].fallback].ends;
            queue.push_back(child);
        }
    }
}

std::uint32_t SubstringSet::step(std::uint32_t node, unsigned char byte) const {
    for (;;) {
        if (const auto edge = edges_.find(key(node, byte)); edge != edges_.end())
            return edge->second;
        if (node == 0) return 0;
        node = nodes_[node].fallback;
    }
}

bool SubstringSet::found_in(std::string_view text) const {
    std::uint32_t node = 0;
    // An empty pattern marks the root, so even an empty text matches.
    if (nodes_[node].ends) return true;
    for (const char c : text) {
        node = step(node, static_cast<unsigned char>(c));
        if (nodes_[node].ends) return true;
    }
    return false;
}

}  // namespace unitcheck
