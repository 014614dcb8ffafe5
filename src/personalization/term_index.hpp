// An index over a list of terms for the lexical matcher: a trie over the terms' bytes with ASCII
// letters folded, so that the candidates at one text position are found in time bounded by the
// longest term rather than by the number of terms. Immutable once built; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::personalization {

class TermIndex {
 public:
  // `terms` in priority order; the index keeps views, so the strings must outlive it.
  explicit TermIndex(std::vector<std::string_view> terms);

  // The first term, in priority order among the longest candidates first, that lexical_match
  // accepts at `position`; -1 when none does.
  std::ptrdiff_t first_match(std::string_view text, std::size_t position) const;

  // Calls `found(index)` for every term that lexical_match accepts at `position`.
  template <class F>
  void each_match(std::string_view text, std::size_t position, F&& found) const {
    walk(text, position, [&](std::uint32_t term) {
      if (accepts(text, position, term)) found(static_cast<std::size_t>(term));
    });
  }

  // Calls `found(index)` for every term whose bytes, ASCII letters folded, start the text at
  // `position`, without the word-boundary and blankness rules.
  template <class F>
  void each_prefix(std::string_view text, std::size_t position, F&& found) const {
    walk(text, position, [&](std::uint32_t term) { found(static_cast<std::size_t>(term)); });
  }

  std::size_t size() const noexcept { return terms_.size(); }

 private:
  struct Node {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // sorted by byte
    std::vector<std::uint32_t> terms;                              // terms ending here, in priority order
  };

  static std::uint8_t fold(char c) noexcept {
    return static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::uint32_t child(std::uint32_t node, std::uint8_t byte) const noexcept;
  std::uint32_t add_child(std::uint32_t node, std::uint8_t byte);
  // Nodes along the text from `position` that end at least one term, deepest first.
  std::vector<std::uint32_t> candidate_nodes(std::string_view text, std::size_t position) const;
  // Every term along the text from `position`, shortest first.
  template <class F>
  void walk(std::string_view text, std::size_t position, F&& each_term) const {
    std::uint32_t node = 0;
    for (std::size_t i = position; i < text.size(); ++i) {
      node = child(node, fold(text[i]));
      if (node == 0) return;
      for (const std::uint32_t term : nodes_[node].terms) each_term(term);
    }
  }
  bool accepts(std::string_view text, std::size_t position, std::uint32_t term) const;

  std::vector<std::string_view> terms_;
  std::vector<Node> nodes_;
  std::size_t longest_term_ = 0;
};

}  // namespace quorvel::personalization
