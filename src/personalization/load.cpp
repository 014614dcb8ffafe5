/*
 * Fills a Personalization from three reads under one store lock, which is held until return so
 * that the lists come from the same state.
 */
#include "src/personalization/load.hpp"

namespace quorvel::personalization {

Personalization load_personalization(const storage::LocalStore& store) {
  const auto locked = store.lock();
  Personalization loaded;
  for (auto& entry : entries::read_entries_from(locked.db(), locked.key(), "vocabulary"))
    loaded.vocabulary.push_back({std::move(entry.title), std::move(entry.body)});
  loaded.snippets = entries::read_entries_from(locked.db(), locked.key(), "snippet");
  const auto styles = entries::read_entries_from(locked.db(), locked.key(), "style");
  // With no stored style the default of the member, Other and Natural, stays.
  if (!styles.empty()) loaded.style = styles::parse_style(styles.front().title, styles.front().body);
  return loaded;
}

}  // namespace quorvel::personalization
