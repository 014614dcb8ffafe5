#include "src/app/commands/text_commands.hpp"

#include <gtest/gtest.h>

#include "src/app/invoke.hpp"
#include "src/commands/registry.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::text_commands {
namespace {

struct CopyCase {
  std::string_view args;
  std::string_view answer;
  std::optional<std::string_view> copied;  // the pasteboard's text afterwards
};

// copy_result copies the text as it is, spaces kept; a text of white space only (Unicode's, the
// ideographic space and line breaks among it) is refused, a NUL inside it too. It reaches no shared
// state: the calls run without any.
TEST(CopyResult, CopiesTheUntrimmedTextAndRefusesBlankOrNul) {
  const CopyCase cases[] = {
      {R"({"text":"  hi there \n"})", "ok null", "  hi there \n"},
      {R"({"text":"x","extra":1})", "ok null", "x"},
      {R"({"text":"\u4f60\u597d"})", "ok null", "\u4f60\u597d"},
      {R"({"text":" \n\t\r\u3000\u00a0\u2028"})", R"(error "EMPTY_RESULT")", std::nullopt},
      {R"({"text":""})", R"(error "EMPTY_RESULT")", std::nullopt},
      {R"({"text":"a\u0000b"})", R"(error "COPY_FAILED")", std::nullopt},
      {R"({"text":"\u0000"})", R"(error "COPY_FAILED")", std::nullopt},
      {"{}", R"(error "invalid args `text` for command `copy_result`: command copy_result missing required key text")",
       std::nullopt},
      {R"({"text":5})",
       R"(error "invalid args `text` for command `copy_result`: invalid type: integer, expected a string")",
       std::nullopt},
      {R"({"text":null})",
       R"(error "invalid args `text` for command `copy_result`: invalid type: null, expected a string")", std::nullopt},
  };
  const commands::CommandRegistry registry = commands::application_commands();
  commands::Invoker invoker(registry, nullptr);
  for (const auto& c : cases) {
    native::ScopedSimDesktop desktop;
    EXPECT_EQ(testing::answer_text(invoker.invoke("copy_result", c.args)), c.answer) << c.args;
    EXPECT_EQ(desktop->clipboard_text(), c.copied ? std::optional<std::string>(*c.copied) : std::nullopt) << c.args;
  }
}

}  // namespace
}  // namespace quorvel::text_commands
