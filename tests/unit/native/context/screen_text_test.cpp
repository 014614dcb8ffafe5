// The recogniser's own protocol against stand-in programs that answer like Tesseract, end at the
// first image or never answer; the real Tesseract is read in the X11 capture tests.
#include "native/context/screen_text.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

TEST(RecognizedText, LinesAreTidiedAndCjkCharactersLoseTheSpacesBetweenThem) {
  struct Case {
    std::string_view raw;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"北 极 星 项 目\n", {"北极星项目"}},
      {"项目 ： Kestrel  core  \n\n\n  indented\n", {"项目： Kestrel  core", "  indented"}},
      {"版本 2 发布 了", {"版本 2 发布了"}},
      {"こ ん に ち は 世界", {"こんにちは世界"}},
      {"Hello world\r\n \t\n", {"Hello world"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_recognized_text(c.raw), c.lines) << c.raw;
}

class StandInRecognizer : public ::testing::Test {
 protected:
  StandInRecognizer() {
    char pattern[] = "/tmp/quorvel-ocr-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    folder = pattern;
  }
  ~StandInRecognizer() override {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }

  // A program that lists "eng" and then, for each image name on its input, does `on_image` (a shell
  // fragment) the way Tesseract writes pages: a page break before every page but the first.
  std::string program(const std::string& name, const std::string& on_image) {
    const auto path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "if [ \"$1\" = --list-langs ]; then echo 'List of available languages (2):'; "
                           "echo eng; echo osd; exit 0; fi\n"
                        << "n=0\n"
                        << "while IFS= read -r page; do\n"
                        << "  [ $n -gt 0 ] && printf '\\f'\n"
                        << "  n=$((n+1))\n"
                        << "  case \"$page\" in *blank.pgm) ;; *) " << on_image << " ;; esac\n"
                        << "done\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
  }

  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  const WindowImage image{4, 2, std::string(24, '\x7F')};
  std::filesystem::path folder;
};

TEST_F(StandInRecognizer, AnswersEachImageFromOneWarmChild) {
  auto text = ScreenText::open({program("answers", "printf '北 极 星\\nline %s\\n' $n"), {"chi_sim", "eng"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->languages(), "eng");
  const auto first = text->recognize(image, [] { return false; });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"北极星", "line 1"}));
  const pid_t child = text->child();
  const auto second = text->recognize(image, [] { return false; });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<std::string>{"北极星", "line 3"}));  // pages 1 and 3: the blank pages between
  EXPECT_EQ(text->child(), child);
  EXPECT_TRUE(std::filesystem::is_empty(text->folder()) ||
              std::distance(std::filesystem::directory_iterator(text->folder()), {}) == 1)
      << "only the blank page stays";
  text.reset();
  EXPECT_TRUE(gone(child)) << "ended with the recogniser";
}

TEST_F(StandInRecognizer, AChildThatEndsGivesNothingAndTheNextRecognitionStartsAnother) {
  auto text = ScreenText::open({program("ends", "exit 3"), {"eng"}});
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->recognize(image, [] { return false; }));
  EXPECT_EQ(text->child(), 0);
  EXPECT_FALSE(text->recognize(image, [] { return false; }));
}

TEST_F(StandInRecognizer, AStuckChildIsKilledAtTheLongestWait) {
  ScreenTextOptions options{program("stalls", "exec sleep 600"), {"eng"}};
  options.longest = 200ms;
  auto text = ScreenText::open(options);
  ASSERT_TRUE(text);
  text->warm();
  // The warm-up runs on a thread of its own; the recognition below must meet the child it started,
  // not race it to start one.
  const auto warming = std::chrono::steady_clock::now() + 20s;
  while (text->child() == 0 && std::chrono::steady_clock::now() < warming) std::this_thread::sleep_for(5ms);
  ASSERT_NE(text->child(), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(text->recognize(image, [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(text->child(), 0);
}

TEST_F(StandInRecognizer, WithoutTheProgramOrItsLanguagesNothingIsRecognised) {
  auto missing = ScreenText::open({(folder / "absent").string(), {"eng"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->languages(), "");
  EXPECT_FALSE(missing->recognize(image, [] { return false; }));
  auto other = ScreenText::open({program("answers", "echo x"), {"chi_sim"}});
  EXPECT_EQ(other->languages(), "");
  EXPECT_FALSE(other->recognize(image, [] { return false; }));
  EXPECT_EQ(other->child(), 0);
}

// A recogniser's folder lives in the session's runtime folder; one whose process was killed is
// removed by the next recogniser, while a live one's folder, links and other folders stay.
TEST_F(StandInRecognizer, FoldersOfEndedProcessesAreRemovedAtTheNextOpen) {
  const auto runtime = folder / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const ScreenTextOptions options{
      .program = (folder / "absent").string(), .languages = {"eng"}, .runtime_dir = runtime};

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto text = ScreenText::open(options);
    const std::string path = text ? text->folder().string() + "\n" : "\n";
    (void)!::write(pipe_fds[1], path.data(), path.size());
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string killed_folder;
  for (char c = 0; ::read(pipe_fds[0], &c, 1) == 1 && c != '\n';) killed_folder += c;
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(killed_folder.empty());
  ASSERT_TRUE(std::filesystem::is_directory(killed_folder)) << "a killed process leaves its folder";

  const auto earlier = runtime / "quorvel-screen-text-Ab12Cd";  // an earlier run's, with an image left in it
  std::filesystem::create_directories(earlier);
  std::ofstream(earlier / "image-1.pgm") << "P5";
  const auto elsewhere = folder / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "keep";
  std::filesystem::create_directory_symlink(elsewhere, runtime / "quorvel-screen-text-Link01");
  std::filesystem::create_directories(runtime / "other-folder");

  auto live = ScreenText::open(options);
  ASSERT_TRUE(live);
  auto next = ScreenText::open(options);
  ASSERT_TRUE(next);
  EXPECT_FALSE(std::filesystem::exists(killed_folder));
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_TRUE(std::filesystem::is_directory(live->folder())) << "a live recogniser's folder stays";
  EXPECT_TRUE(std::filesystem::is_directory(next->folder()));
  EXPECT_TRUE(std::filesystem::is_symlink(runtime / "quorvel-screen-text-Link01"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep"));
  EXPECT_TRUE(std::filesystem::is_directory(runtime / "other-folder"));
  const auto live_folder = live->folder();
  live.reset();
  EXPECT_FALSE(std::filesystem::exists(live_folder)) << "a recogniser removes its own folder at its end";
}

}  // namespace
}  // namespace quorvel::native
