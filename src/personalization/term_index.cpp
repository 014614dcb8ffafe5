/*
 * Keeps the terms as a tree of byte nodes, held in one vector and linked by index, and finds the
 * terms that begin at a text position. The constructor builds the tree through add_child; lookups
 * go down it with child, one folded text byte per step, until no child fits. The tree only
 * proposes terms: first_match hands each one to accepts, which decides.
 */
#include "src/personalization/term_index.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "src/personalization/personalization.hpp"

namespace quorvel::personalization {
namespace {

constexpr std::uint32_t kNone = 0;  // the root is never anyone's child

std::uint8_t folded(char c) noexcept { return static_cast<std::uint8_t>(text::ascii_lower(c)); }

}  // namespace

TermIndex::TermIndex(std::vector<std::string_view> terms) : terms_(std::move(terms)), nodes_(1) {
  for (std::uint32_t index = 0; index < terms_.size(); ++index) {
    const std::string_view term = terms_[index];
    // A skipped term keeps its slot in terms_, so size() counts it and the indices of later terms
    // do not shift.
    if (text::is_blank(term)) continue;  // lexical_match never accepts a blank term
    std::uint32_t node = 0;
    for (const char c : term) node = add_child(node, folded(c));
    // Terms that fold to the same bytes, such as "Ab" and "AB", share this node; indices arrive in
    // ascending order, which keeps the priority order.
    nodes_[node].terms.push_back(index);
    longest_term_ = std::max(longest_term_, term.size());
  }
}

std::uint32_t TermIndex::child(std::uint32_t node, std::uint8_t byte) const noexcept {
  const auto& children = nodes_[node].children;
  const auto it = std::lower_bound(children.begin(), children.end(), byte,
                                   [](const auto& entry, std::uint8_t b) { return entry.first < b; });
  return it != children.end() && it->first == byte ? it->second : kNone;
}

std::uint32_t TermIndex::add_child(std::uint32_t node, std::uint8_t byte) {
  if (const std::uint32_t existing = child(node, byte); existing != kNone) return existing;
  const auto created = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  // Taken only after emplace_back, which may move all nodes and would leave an earlier reference
  // dangling.
  auto& children = nodes_[node].children;
  const auto it = std::lower_bound(children.begin(), children.end(), byte,
                                   [](const auto& entry, std::uint8_t b) { return entry.first < b; });
  children.insert(it, {byte, created});
  return created;
}

std::vector<std::uint32_t> TermIndex::candidate_nodes(std::string_view text, std::size_t position) const {
  std::vector<std::uint32_t> found;
  std::uint32_t node = 0;
  for (std::size_t i = position; i < text.size(); ++i) {
    node = child(node, folded(text[i]));
    if (node == kNone) break;
    if (!nodes_[node].terms.empty()) found.push_back(node);
  }
  std::reverse(found.begin(), found.end());
  return found;
}

bool TermIndex::accepts(std::string_view text, std::size_t position, std::uint32_t term) const {
  return lexical_match(text, position, terms_[term]);
}

std::ptrdiff_t TermIndex::first_match(std::string_view text, std::size_t position) const {
  // Walk down first and test on the way back up, so the longest candidates are tried first; the
  // walk stays on the stack for every term the store can hold.
  constexpr std::size_t kStackDepth = 1024;
  if (longest_term_ > kStackDepth) {
    for (const std::uint32_t node : candidate_nodes(text, position))
      for (const std::uint32_t term : nodes_[node].terms)
        if (accepts(text, position, term)) return static_cast<std::ptrdiff_t>(term);
    return -1;
  }
  std::uint32_t path[kStackDepth];
  std::size_t depth = 0;
  std::uint32_t node = 0;
  for (std::size_t i = position; i < text.size() && depth < longest_term_; ++i) {
    node = child(node, folded(text[i]));
    if (node == kNone) break;
    path[depth++] = node;
  }
  while (depth > 0) {
    // The range expression runs once, so depth drops by one per node. With "new" as term 0 and
    // "new york" as term 1, the text "New York" tries 1 before 0.
    for (const std::uint32_t term : nodes_[path[--depth]].terms)
      if (accepts(text, position, term)) return static_cast<std::ptrdiff_t>(term);
  }
  return -1;
}

}  // namespace quorvel::personalization
