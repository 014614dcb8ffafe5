/*
 * Fills a local store with sealed entries and checks what load_personalization builds from them.
 * Valid rows go in through put, while two tests write to local_entries with SQL to get rows that
 * cannot be loaded. Such a row makes the whole load throw a Failure with a code; it is not
 * skipped.
 */
#include "src/personalization/load.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::personalization {
namespace {

using murmelin_core::StyleCategory;
using murmelin_core::StyleVariant;

class LoadPersonalization : public testing::StoreTest {
 protected:
  LoadPersonalization() : store(open_store()) {}
  // For a vocabulary row, title is the source and body the preferred form; for a style row they
  // are the category and variant names. created_at decides the order after loading.
  void put(std::string id, std::string kind, std::string title, std::string body, std::int64_t created_at,
           bool enabled = true) {
    const auto locked = store.lock();
    entries::write_entry(locked.db(), locked.key(), id, created_at, {"", kind, title, body, enabled, 0});
  }
  storage::LocalStore store;
};

TEST_F(LoadPersonalization, EmptyStoreGivesTheDefaultStyle) {
  const Personalization p = load_personalization(store);
  EXPECT_TRUE(p.vocabulary.empty());
  EXPECT_TRUE(p.snippets.empty());
  EXPECT_EQ(p.style, (StyleSelection{StyleCategory::Other, StyleVariant::Natural}));
  EXPECT_FALSE(p.style_language);
  EXPECT_FALSE(p.target);
}

// Of the two styles, the one created at 5 wins over the one at 4. The disabled snippet is still
// loaded with its flag, so leaving it out is up to the code that uses it.
TEST_F(LoadPersonalization, NewestFirstWithDisabledSnippetsAndTheNewestStyle) {
  put("00000000-0000-4000-8000-000000000001", "vocabulary", "old", "Old", 1);
  put("00000000-0000-4000-8000-000000000002", "vocabulary", "", "New", 2);
  put("00000000-0000-4000-8000-000000000003", "snippet", "sig", "S", 3, false);
  put("00000000-0000-4000-8000-000000000004", "style", "work", "formal", 4);
  put("00000000-0000-4000-8000-000000000005", "style", "email", "concise", 5);
  const Personalization p = load_personalization(store);
  EXPECT_THAT(p.vocabulary, ::testing::ElementsAre(VocabularyEvidence{"", "New"}, VocabularyEvidence{"old", "Old"}));
  ASSERT_EQ(p.snippets.size(), 1u);
  EXPECT_FALSE(p.snippets[0].keyboard_enabled);
  EXPECT_EQ(p.style, (StyleSelection{StyleCategory::Email, StyleVariant::Concise}));
}

// The older style, created at 4, is well formed, but the load does not fall back to it.
TEST_F(LoadPersonalization, AnUnreadableNewestStyleFailsTheLoad) {
  put("00000000-0000-4000-8000-000000000004", "style", "work", "formal", 4);
  {
    // Another writer stored a newer style choice the names do not cover.
    const std::string id = "00000000-0000-4000-8000-000000000009";
    const auto locked = store.lock();
    auto insert = locked.db().prepare(
        "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix) "
        "VALUES(?1,'style',?2,?3,0,9)");
    insert.bind(1, std::string_view(id));
    // Sealed for this kind, id and field, so it decrypts and the failure comes from the name
    // itself: "Work" is not "work".
    insert.bind(2, storage::seal_field(locked.key(), "style", id, storage::SealedField::Title, "Work"));
    insert.bind(3, storage::seal_field(locked.key(), "style", id, storage::SealedField::Body, "formal"));
    insert.run();
  }
  try {
    load_personalization(store);
    // Without this line a load that returns normally would pass the test.
    ADD_FAILURE() << "loaded";
  } catch (const Failure& failure) { EXPECT_EQ(failure.code(), "LOCAL_STYLE_INVALID"); }
}

TEST_F(LoadPersonalization, AnUnreadableVocabularyRowFailsTheLoad) {
  put("00000000-0000-4000-8000-000000000001", "vocabulary", "a", "b", 1);
  {
    const auto locked = store.lock();
    // The copied bytes are real ciphertext under the right key, but sealed as a title, so opening
    // them as a body fails.
    auto update = locked.db().prepare("UPDATE local_entries SET body_cipher=title_cipher");
    update.run();
  }
  try {
    load_personalization(store);
    ADD_FAILURE() << "loaded";
  } catch (const Failure& failure) { EXPECT_EQ(failure.code(), "LOCAL_DECRYPTION_FAILED"); }
}

}  // namespace
}  // namespace quorvel::personalization
