/*
 * Checks the microphone list from the audio host up to the JSON answer of the list_microphones
 * command. input_devices() filters the host's devices and prefixes their identifiers,
 * microphones_json() turns the result into an array, and the last test asks for the same list
 * through the command registry. A FileAudioHost takes the place of the system, so order, removal
 * and enumeration failure are set by hand.
 */
#include "src/audio/microphones.hpp"

#include <gtest/gtest.h>

#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "src/platform/file_audio_host.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::audio {
namespace {

using platform::FileInput;
using platform::SampleFormat;

// Passing nullopt for `uid` or `name` makes a device the list leaves out, and `input` false makes
// an output-only one.
FileInput device(std::string key, std::optional<std::string> uid, std::optional<std::string> name, bool input = true) {
  return FileInput{.key = std::move(key),
                   .uid = std::move(uid),
                   .name = std::move(name),
                   .has_input = input,
                   .config = {48'000, 1, SampleFormat::F32},
                   .manual = true};
}

TEST(MicrophoneList, InputDevicesInSystemOrderWithPrefixedIdentifiers) {
  platform::FileAudioHost host;
  host.add(device("b", "usb-2", "Headset"));
  host.add(device("speakers", "out-1", "Speakers", false));
  host.add(device("a", "usb-1", "Headset"));
  host.add(device("no-uid", std::nullopt, "Nameless"));
  host.add(device("no-name", "uid-3", std::nullopt));
  // The explicit length counts bytes, 15 in all. The final \xff is not valid UTF-8 and comes out
  // as the replacement character, ef bf bd.
  host.add(device("odd", "uid-4", std::string("Caf\xc3\xa9 \"Mic\" \\ \xff", 15)));
  const auto list = input_devices(host);
  // Six devices go in and three come out: one has no input, one no uid and one no name. The order
  // is that of add(), not sorted by key or uid, and two devices may share a name.
  const std::vector<MicrophoneDevice> expected{{"coreaudio:usb-2", "Headset"},
                                               {"coreaudio:usb-1", "Headset"},
                                               {"coreaudio:uid-4", "Caf\xc3\xa9 \"Mic\" \\ \xef\xbf\xbd"}};
  EXPECT_EQ(list, expected);
  // The JSON writer escapes the name; parsing gives it back unchanged.
  const std::string text = json::write(microphones_json(list));
  EXPECT_TRUE(text.starts_with(R"([{"id":"coreaudio:usb-2","name":"Headset"},)")) << text;
  EXPECT_EQ(json::parse(text).at(2).at("name"), expected[2].name);
}

TEST(MicrophoneList, AMachineWithoutInputsAnswersAnEmptyArray) {
  platform::FileAudioHost host;
  host.add(device("speakers", "out-1", "Speakers", false));
  EXPECT_EQ(json::write(microphones_json(input_devices(host))), "[]");
}

TEST(MicrophoneList, AnUnpluggedDeviceIsNoLongerListed) {
  platform::FileAudioHost host;
  host.add(device("a", "usb-1", "Headset"));
  host.add(device("b", "usb-2", "Desk"));
  host.remove("a");
  EXPECT_EQ(input_devices(host), (std::vector<MicrophoneDevice>{{"coreaudio:usb-2", "Desk"}}));
}

TEST(MicrophoneList, AnUnreadableSystemListFailsTheEnumeration) {
  platform::FileAudioHost host;
  host.fail_enumeration(true);
  // A failed enumeration raises instead of giving an empty list, so it can be told from a machine
  // without inputs.
  EXPECT_EQ(quorvel::testing::code_of([&] { (void)input_devices(host); }), "MICROPHONE_ENUMERATION_FAILED");
}

// list() passes the address of `app` on each call, so a test may exchange app.audio_host after
// construction and the next call uses it.
class MicrophoneCommandTest : public quorvel::testing::AppStoreTest {
 protected:
  MicrophoneCommandTest() : app(app_parts()) {}

  commands::Answer list() { return commands::Invoker(registry, &app).invoke("list_microphones", "{}"); }

  commands::CommandRegistry registry = commands::application_commands();
  AppContext app;
};

TEST_F(MicrophoneCommandTest, AnswersTheHostsInputDevicesOrTheEnumerationCode) {
  auto host = std::make_shared<platform::FileAudioHost>();
  host->add(device("a", "usb-1", "Headset"));
  app.audio_host = host;
  const auto listed = list();
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(json::write(listed.value), R"([{"id":"coreaudio:usb-1","name":"Headset"}])");

  // The test shares ownership of the host with `app`, so this switch affects the next call. The
  // answer's value is then the bare code as a JSON string.
  host->fail_enumeration(true);
  const auto failed = list();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(json::write(failed.value), R"("MICROPHONE_ENUMERATION_FAILED")");
}

}  // namespace
}  // namespace quorvel::audio
