// The history list's answer for a fixed set of stored rows, byte for byte: records as this program
// writes them, records written by hand (white space, keys out of order, an unknown member, escapes,
// the one-key enumeration and positional forms, only the required keys), extreme integers, a legacy
// row, and recordings that are present, removed, shadowed by a folder or a link, still pending or
// discarded.
// The expected text is the answer of the list as it read every record through a parsed tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "tests/support/history_fixture.hpp"

namespace quorvel::history {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::string_view kAudioPlaceholder = "@AUDIO@";

std::string read_fixture(std::string_view name) {
  std::ifstream in(fs::path(QUORVEL_FIXTURES) / "history_list" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class HistoryListAnswer : public HistoryTest {
 protected:
  void put_row(const json::Value& row) {
    const std::string id = row.at("id");
    const std::string kind = row.at("kind");
    const std::string body = replace_all(row.at("body"), kAudioPlaceholder, root.string());
    put_sealed_row(store, id, kind, body, row.at("createdAt").get<std::int64_t>());
  }
};

TEST_F(HistoryListAnswer, IsByteForByteTheKnownAnswer) {
  write_text(root.parent_path() / "outside.wav", "RIFF");
  for (const auto& row : json::parse(read_fixture("rows.json"))) {
    put_row(row);
    for (const auto& name : row.at("files")) write_text(root / name.get<std::string>(), "RIFF");
    for (const auto& name : row.at("dirs")) fs::create_directory(root / name.get<std::string>());
    for (const auto& [name, target] : row.at("links").items())
      fs::create_symlink(target.get<std::string>(), root / name);
  }

  std::string answer;
  for (const auto& record : list_history(store)) answer += json::write(to_json(record)) + "\n";
  EXPECT_EQ(replace_all(answer, root.string(), kAudioPlaceholder), read_fixture("answer.txt"));
}

}  // namespace
}  // namespace quorvel::history
