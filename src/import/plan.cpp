/*
 * Turns a parsed table into a plan in three passes that share one candidate slot per row. The
 * field checks fill the slots, grouping by key empties the slots of repeated rows, and the
 * comparison with stored entries turns the rest into writes. An empty slot means the row is
 * settled and later passes skip it, so each row lands in exactly one of the four counts.
 * check_mapping must accept the mapping first, because the row reader dereferences the mapped
 * columns unchecked.
 */
#include "src/import/plan.hpp"

#include <unordered_map>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/entries/validation.hpp"

namespace quorvel::import {
namespace {

// A row that passed the field checks.
struct Candidate {
  std::optional<std::string> original;  // vocabulary
  std::string first;                    // the correction or the trigger
  std::string content;                  // snippets
  bool snippet = false;

  // What a row is grouped and looked up by. A vocabulary row without an original falls back to its
  // correction.
  const std::string& key() const { return original ? *original : first; }
  const std::string& value() const { return snippet ? content : first; }
};

bool same(std::string_view a, std::string_view b) { return text::equals_ignore_ascii_case(a, b); }

// Snippets and vocabulary with an original are looked up by title; a lone correction matches only
// a title-less entry, by body. An entry titled "foo" is therefore no match for a row that has just
// the correction "foo".
bool matches(const Candidate& c, const storage::LocalEntry& entry) {
  if (c.snippet || c.original) return !entry.title.empty() && same(entry.title, c.key());
  return entry.title.empty() && same(entry.body, c.first);
}

// Expects an entry that matches() accepted. A title-less one was already compared by body there,
// so it counts as held even if the letter case differs; otherwise the body must be equal byte for
// byte.
bool already_holds(const Candidate& c, const storage::LocalEntry& entry) {
  if (c.snippet) return entry.body == c.content && entry.keyboard_enabled;
  return entry.title.empty() || entry.body == c.first;
}

void mark(ImportPreviewRow& row, ImportRowStatus status, std::optional<std::string_view> message) {
  row.status = status;
  row.message = message ? std::optional<std::string>(*message) : std::nullopt;
}

// The row's fields under the mapping, checked; the candidate when they pass.
std::optional<Candidate> read_row(ImportTarget target, const SourceRow& source_row, const ImportFieldMapping& mapping,
                                  ImportPreviewRow& row) {
  Candidate c;
  std::optional<std::string_view> code;
  if (target == ImportTarget::Snippets) {
    c.snippet = true;
    // The trigger is trimmed, but the content keeps its outer spaces and line breaks. The preview
    // row is filled before the check, so an invalid row still shows its text.
    c.first = std::string(text::trim(source_row.cell(*mapping.trigger)));
    c.content = std::string(source_row.cell(*mapping.content));
    row.trigger = c.first;
    row.content = c.content;
    code = entry_validation::validate_fields("snippet", c.first, c.content);
  } else {
    if (mapping.original) {
      const std::string_view original = text::trim(source_row.cell(*mapping.original));
      // A blank original is treated as absent, which makes the row a lone correction.
      if (!original.empty()) c.original = std::string(original);
    }
    c.first = std::string(text::trim(source_row.cell(*mapping.correction)));
    row.original = c.original;
    row.correction = c.first;
    code = entry_validation::validate_fields("vocabulary", c.original.value_or(""), c.first);
  }
  if (code) {
    mark(row, ImportRowStatus::Invalid, code);
    return std::nullopt;
  }
  return c;
}

}  // namespace

std::optional<std::string_view> check_mapping(ImportTarget target, const ImportFieldMapping& mapping,
                                              std::uint64_t column_count) {
  const bool required = target == ImportTarget::Snippets ? mapping.trigger && mapping.content : !!mapping.correction;
  if (!required) return "IMPORT_MAPPING_REQUIRED";
  const std::optional<std::uint64_t> fields[] = {mapping.original, mapping.correction, mapping.trigger,
                                                 mapping.content};
  // Indexes are 0-based: with 3 columns, 2 is the last one accepted and 3 is invalid.
  for (const auto& index : fields)
    if (index && *index >= column_count) return "IMPORT_MAPPING_INVALID";
  // Two unset fields do not clash; only set ones are compared.
  for (std::size_t i = 0; i < std::size(fields); ++i)
    for (std::size_t j = i + 1; j < std::size(fields); ++j)
      if (fields[i] && fields[j] && *fields[i] == *fields[j]) return "IMPORT_MAPPING_DUPLICATE_COLUMN";
  return std::nullopt;
}

ImportPlan prepare_preview(ImportTarget target, const ParsedSource& source, const ImportFieldMapping& mapping,
                           DuplicatePolicy policy, const std::vector<storage::LocalEntry>& existing,
                           std::int64_t existing_count, const PlanLimits& limits) {
  ImportPlan plan;
  const std::string kind(entry_kind(target));
  const bool keyboard = target == ImportTarget::Snippets;
  PlanCounts& counts = plan.counts;
  counts.total = source.rows.size();

  // Phase 1: the field checks of every row.
  std::vector<std::optional<Candidate>> candidates;
  candidates.reserve(source.rows.size());
  plan.rows.reserve(source.rows.size());
  for (const SourceRow& source_row : source.rows) {
    ImportPreviewRow& row = plan.rows.emplace_back();
    row.row_number = source_row.line;
    candidates.push_back(read_row(target, source_row, mapping, row));
    if (!candidates.back()) ++counts.invalid_count;
  }

  // Phase 2: rows of the file with the same key (in any letter case).
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  // Keeps the keys in order of first appearance, as the map's own order is unspecified.
  std::vector<std::string> group_order;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i]) continue;
    auto [it, added] = groups.try_emplace(text::unicode_lowercase(candidates[i]->key()));
    if (added) group_order.push_back(it->first);
    it->second.push_back(i);
  }
  for (const std::string& key : group_order) {
    const std::vector<std::size_t>& members = groups[key];
    if (members.size() < 2) continue;
    const std::string& first_value = candidates[members.front()]->value();
    bool conflict = false;
    // Settled before any slot is reset, because first_value refers into the first candidate.
    for (const std::size_t m : members) conflict = conflict || candidates[m]->value() != first_value;
    // Equal values keep the first row and drop the others; differing values reject the whole
    // group. With one key, values a, a, a leave row 1 and two duplicates, while a, a, b give three
    // invalid rows.
    for (std::size_t k = conflict ? 0 : 1; k < members.size(); ++k) {
      mark(plan.rows[members[k]], conflict ? ImportRowStatus::Invalid : ImportRowStatus::Duplicate,
           conflict ? "IMPORT_CONFLICT_IN_FILE" : "IMPORT_DUPLICATE_IN_FILE");
      candidates[members[k]].reset();
    }
    if (conflict) counts.invalid_count += members.size();
    else counts.duplicate_count += members.size() - 1;
  }

  // Phase 3: the stored entries, then the entries planned so far.
  std::vector<storage::LocalEntry> known = existing;
  std::int64_t planned = existing_count;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i]) continue;
    const Candidate& c = *candidates[i];
    ImportPreviewRow& row = plan.rows[i];
    // Takes the first match, which is the newest entry given the order of `existing`.
    const auto match = std::find_if(known.begin(), known.end(), [&](const auto& e) { return matches(c, e); });
    if (match != known.end()) {
      if (already_holds(c, *match)) {
        mark(row, ImportRowStatus::Duplicate, "IMPORT_ALREADY_EXISTS");
        ++counts.duplicate_count;
      } else if (policy == DuplicatePolicy::Overwrite) {
        mark(row, ImportRowStatus::Update, std::nullopt);
        ++counts.update_count;
        // The write copies the entry before the next lines change it, so `matched` keeps the
        // stored body while `known` moves on to the planned one.
        plan.writes.push_back({kind, match->title, c.value(), match->id, keyboard, *match});
        match->body = c.value();
        match->keyboard_enabled = keyboard;
      } else {
        mark(row, ImportRowStatus::Duplicate, "IMPORT_EXISTING_CONFLICT");
        ++counts.duplicate_count;
      }
      continue;
    }
    // Only new entries use up capacity. With 499 stored and a limit of 500, the first new row fits
    // and the next is invalid, yet updates still go through.
    if (planned >= limits.entries_per_kind) {
      mark(row, ImportRowStatus::Invalid, "IMPORT_CAPACITY_EXCEEDED");
      ++counts.invalid_count;
      continue;
    }
    mark(row, ImportRowStatus::New, std::nullopt);
    ++counts.new_count;
    ++planned;
    const std::string title = c.snippet ? c.first : c.original.value_or("");
    plan.writes.push_back({kind, title, c.value(), std::nullopt, keyboard, std::nullopt});
    // This id serves only the working list; the write above carries none.
    known.push_back({uuid::hyphenated(uuid::random_v4()), kind, title, c.value(), keyboard, 0});
  }
  return plan;
}

}  // namespace quorvel::import
