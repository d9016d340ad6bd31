#pragma once

// Whether a text contains any of a set of patterns, in time linear in the text whatever the
// number of patterns (Aho-Corasick): FILTERs and --skip patterns over long lists of checks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace unitcheck {

class SubstringSet {
  public:
    // Built in time linear in the patterns' total length. An empty pattern is in every text.
    explicit SubstringSet(std::span<const std::string> patterns);

    // Whether `text` contains one of the patterns.
    bool found_in(std::string_view text) const;

  private:
    struct Node {
        std::uint32_t fallback = 0;  // the node of the longest proper suffix that is in the trie
        bool ends = false;           // a pattern ends here or at a suffix of here
    };
    std::uint32_t step(std::uint32_t node, unsigned char byte) const;

    std::vector<Node> nodes_;  // node 0 is the empty prefix
    // The trie's edges, keyed by node * 256 + byte.
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

}  // namespace unitcheck
