// A dictation from the key press to the text in the target application, on the simulated desktop
// with the file audio host and the fake service and its text model: the stop, the text stage, the
// paste into the frozen target, its proof, the Snapshot, the recovery notice and the journal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "native/desktop/sim_desktop.hpp"
#include "native/desktop/utf16.hpp"
#include "src/app/invoke.hpp"
#include "src/history/storage.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/settings/store.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using native::SimApplication;
using native::SimElement;
using native::SimPaste;
using native::TextRange;
using session::DeliveryEvidence;

constexpr std::int32_t kEditor = 42;

class Dictation : public SessionTest {
 public:
  Dictation() {
    desktop->set_accessibility_trusted(true);
    desktop->set_frontmost(SimApplication::named(kEditor, "org.example.editor"));
    const int window = desktop->add_element(SimElement::of(kEditor, "AXWindow"));
    SimElement field = SimElement::of(kEditor, "AXTextField", TextRange{6, 0}, window);
    field.value = u"Note: ";
    this->field = desktop->add_element(field);
    desktop->set_application_focus(kEditor, this->field, window);
  }

  void store_settings(const std::function<void(settings::DictationSettings&)>& change) {
    settings::DictationSettings document = settings::dictation_settings(app->store);
    change(document);
    settings::save_dictation_settings(app->store, document);
  }

  // Records until the service heard `frames` frames, then stops; answers the session id.
  std::uint64_t dictate(session::TargetSource source = session::TargetSource::CaptureNow, std::size_t frames = 4) {
    session::StartArgs args;
    args.source = source;
    return record_and_stop(std::move(args), frames);
  }

  bool ended() {
    return wait_until([](session::Controller&, const session::Snapshot& s) {
      return s.stage == session::kCompleted || s.stage == session::kError;
    });
  }

  std::string field_text() {
    std::u16string value;
    desktop->update_element(field, [&](SimElement& f) { value = f.value.value_or(u""); });
    return native::to_utf8(value);
  }

  // Polls the store (generously) after the application is gone.
  static bool wait_until_stored(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  native::ScopedSimDesktop desktop;
  int field = 0;
};

TEST_F(Dictation, TheSpokenWordsArriveInTheTargetAndTheSessionCompletesConfirmed) {
  const std::uint64_t id = dictate();
  ASSERT_TRUE(ended());
  ASSERT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) {
    return s.delivery_evidence == DeliveryEvidence::Confirmed;
  }));
  desktop->settle_pastes();
  const session::Snapshot done = snapshot();
  EXPECT_EQ(done.stage, session::kCompleted);
  EXPECT_EQ(done.error_code, std::nullopt);
  EXPECT_EQ(done.result_version, id);
  ASSERT_TRUE(done.final_text);
  EXPECT_TRUE(done.final_text->starts_with("w0 w1 w2")) << *done.final_text;
  EXPECT_EQ(field_text(), "Note: " + *done.final_text) << "pasted at the caret";
  EXPECT_EQ(session::overlay_state(done), 6) << "the overlay's success state";
  EXPECT_EQ(done.last_result_version, id) << "the result is kept for the capsule";
  read([&](session::Controller& c, const session::Snapshot&) {
    // The paste was proven after the delivery: the notice made for it meanwhile stays hidden.
    EXPECT_TRUE(c.capsule && !c.capsule->visible);
    EXPECT_TRUE(c.retained && c.retained->body == *done.final_text);
    EXPECT_TRUE(c.processing_result) << "the text model's answer is kept";
    return 0;
  });
  ASSERT_TRUE(settle());
  EXPECT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) { return journal_rows() == 0; }))
      << "a delivered dictation leaves no journal";

  // The history entry: completed with both texts, the confirmed delivery and its recording.
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto records = history::list_history(app->store);
    return records.size() == 1 && records[0].recording && records[0].recording->phase == "completed" &&
           records[0].recording->delivery == "confirmed";
  }));
  const history::HistoryRecord entry = history::list_history(app->store)[0];
  EXPECT_EQ(entry.status, "completed");
  EXPECT_EQ(entry.final_text, *done.final_text);
  ASSERT_TRUE(entry.recognition_text);
  EXPECT_TRUE(entry.recognition_text->starts_with("w0 w1 w2"));
  EXPECT_EQ(entry.recording->task_id, std::to_string(id));
  EXPECT_EQ(entry.recording->asset_state, "ready");
  const auto wav = dirs().data / storage::kHistoryAudioFolder / entry.recording->asset_name;
  ASSERT_TRUE(std::filesystem::exists(wav));
  EXPECT_GT(std::filesystem::file_size(wav), 44u + 8'000u) << "the recording beside its entry";
  EXPECT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) { return temporary_recordings() == 0; }));
}

struct OutcomeCase {
  const char* name;
  std::function<void(Dictation&)> arrange;
  session::TargetSource source;
  DeliveryEvidence evidence;
  std::optional<std::string> error_code;
  bool notice_visible;  // a recovery notice holds the text; shown unless the paste is still unproven
  bool pasted;          // the field holds the text
};

TEST_F(Dictation, OutcomesOfTheDeliveryDecisionAndThePaste) {
  const OutcomeCase cases[] = {
      {"automatic paste off", [](Dictation& t) { t.store_settings([](auto& s) { s.auto_paste = false; }); },
       session::TargetSource::CaptureNow, DeliveryEvidence::NotAttempted, std::nullopt, true, false},
      {"nothing focused at the key press", [](Dictation&) {}, session::TargetSource::None,
       DeliveryEvidence::NotAttempted, std::nullopt, true, false},
      {"direct insertion off for the service's recognition",
       [](Dictation& t) {
         nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
         record["features"]["directInsertion"] = false;
         t.service.set_bootstrap(record.dump());
         fakes::run_sync(t.client->refresh_bootstrap());
       },
       session::TargetSource::CaptureNow, DeliveryEvidence::NotAttempted, std::nullopt, true, false},
      {"an application that ignores the paste",
       [](Dictation& t) { t.desktop->set_paste_behavior(kEditor, SimPaste{SimPaste::Mode::Ignore}); },
       session::TargetSource::CaptureNow, DeliveryEvidence::Unconfirmed, std::nullopt, false, false},
      {"a paste the desktop refuses", [](Dictation& t) { t.desktop->refuse_posting(true); },
       session::TargetSource::CaptureNow, DeliveryEvidence::Failed, "INSERTION_TARGET_CHANGED", true, false},
      {"a user's clipboard too large to keep",
       [](Dictation& t) {
         t.desktop->copy({native::ClipboardItem{{"public.png", std::string(17 << 20, 'x')}}});
       },
       session::TargetSource::CaptureNow, DeliveryEvidence::Failed, "CLIPBOARD_SNAPSHOT_FAILED", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    const std::uint64_t id = dictate(c.source);
    ASSERT_TRUE(ended());
    ASSERT_TRUE(settle());
    desktop->settle_pastes();
    const session::Snapshot done = snapshot();
    EXPECT_EQ(done.stage, session::kCompleted);
    EXPECT_EQ(done.delivery_evidence, c.evidence);
    EXPECT_EQ(done.error_code, c.error_code);
    ASSERT_TRUE(done.final_text);
    read([&](session::Controller& ctl, const session::Snapshot&) {
      EXPECT_TRUE(ctl.capsule && ctl.capsule->id == id && ctl.capsule->body == *done.final_text);
      if (ctl.capsule) EXPECT_EQ(ctl.capsule->visible, c.notice_visible);
      return 0;
    });
    {
      std::lock_guard lock(presentation->mutex);
      const bool shown =
          !presentation->capsules.empty() && nlohmann::json::parse(presentation->capsules.back())["id"] == id;
      EXPECT_EQ(shown, c.notice_visible) << "a visible notice goes to the capsule";
    }
    EXPECT_EQ(field_text().find(*done.final_text) != std::string::npos, c.pasted) << field_text();
    // The history entry holds the text once the outcome is written: the journal goes.
    EXPECT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) { return journal_rows() == 0; }))
        << journal_rows();

    // Back to the defaults for the next case.
    store_settings([](auto& s) { s = settings::DictationSettings{}; });
    service.set_bootstrap(fakes::default_bootstrap_json());
    fakes::run_sync(client->refresh_bootstrap());
    desktop->set_paste_behavior(kEditor, SimPaste{});
    desktop->refuse_posting(false);
    desktop->copy({});
    for (const auto& row : long_tasks::read_long_tasks(app->store)) long_tasks::delete_long_task(app->store, row.id);
  }
}

// What a dictation that ends some other way leaves: the Snapshot, the history entry and its
// recording, the journal and the page's events.
struct EntryWanted {
  std::string phase;
  std::string status;
  std::optional<std::string> error_summary;
  bool recognised;  // the entry holds the recognised words
};

struct EndCase {
  const char* name;
  // Starts the dictation and ends it its way; answers the session id.
  std::function<std::uint64_t(Dictation&)> run;
  std::uint8_t stage;
  std::optional<std::string> error_code;
  bool text_kept;                            // the Snapshot's final text holds the recognised words
  bool pasted;                               // the field holds them
  std::optional<EntryWanted> entry;          // none: no history entry and no recording
  std::optional<std::string> journal_phase;  // none: the journal row is gone
  bool broadcast;  // the last page event shows the final Snapshot (an exit broadcasts nothing)
  bool announced;  // the page heard of history changes
};

TEST_F(Dictation, OutcomesAfterTheStopInTheStoreAndOnThePage) {
  // A microphone the test feeds by hand, for a recording of an exact length.
  audio_host->add(platform::FileInput{.key = "short",
                                      .uid = "short",
                                      .name = "Short",
                                      .config = {16'000, 1, platform::SampleFormat::I16},
                                      .frames_per_buffer = 1600,
                                      .manual = true});
  // The text model answers only once the case lets it. An open releases every request that
  // waits at that moment, even when the next case holds again before a released one ran: the
  // fake answers on one thread, so a request left waiting would silence it for the next case.
  struct TextHold {
    std::mutex mutex;
    std::condition_variable opened;
    bool held = false;
    std::uint64_t openings = 0;
    void hold() {
      std::lock_guard lock(mutex);
      held = true;
    }
    void open() {
      {
        std::lock_guard lock(mutex);
        held = false;
        ++openings;
      }
      opened.notify_all();
    }
    void wait() {
      std::unique_lock lock(mutex);
      const std::uint64_t seen = openings;
      opened.wait(lock, [&] { return !held || openings != seen; });
    }
  };
  auto text_hold = std::make_shared<TextHold>();
  service.set_text_model([text_hold](const fakes::TextCall& call) -> std::optional<std::string> {
    text_hold->wait();
    return fakes::raw_transcript_of(call.text);
  });
  const EndCase cases[] = {
      {"a recording under the history threshold",
       [](Dictation& t) {
         t.audio_host->set_default("short");
         const std::size_t before = t.service.streams().size();
         session::StartArgs args;
         args.source = session::TargetSource::CaptureNow;
         EXPECT_EQ(t.start(std::move(args)), "OK");
         const std::uint64_t id = t.read([](session::Controller& c, const session::Snapshot&) { return c.session; });
         for (std::uint32_t word = 0; word < 2; ++word) t.audio_host->deliver("short", fakes::word_chunk(word));
         EXPECT_TRUE(t.wait_until([&](session::Controller&, const session::Snapshot&) {
           const auto streams = t.service.streams();
           return streams.size() > before && streams.back().frames.size() >= 2;
         }));
         t.dictation().finalize_recording(id, std::nullopt);  // 6,400 bytes: 200 ms
         EXPECT_TRUE(t.ended());
         t.audio_host->set_default("mic");
         return id;
       },
       session::kCompleted, std::nullopt, true, true, std::nullopt, std::nullopt, true, false},
      {"a stream failure during the recording",
       [](Dictation& t) {
         t.service.script_stream({fakes::StreamStep::send(fakes::stream_started(2'080'000)),
                                  fakes::StreamStep::send(fakes::kStreamLanguageAccepted),
                                  fakes::StreamStep{fakes::StreamStep::Kind::Frames, "", 4},
                                  // An answer, not a reset: a reset met by a frame's send is the
                                  // transport's own failure, met by the reader "ASR_STREAM_CLOSED".
                                  fakes::StreamStep::send(R"({"type":"error","code":"MANAGED_AUDIO_QUOTA_EXHAUSTED"})"),
                                  fakes::StreamStep::of(fakes::StreamStep::Kind::AnswerClose)});
         const std::size_t before = t.service.streams().size();
         session::StartArgs args;
         args.source = session::TargetSource::CaptureNow;
         EXPECT_EQ(t.start(std::move(args)), "OK");
         const std::uint64_t id = t.read([](session::Controller& c, const session::Snapshot&) { return c.session; });
         EXPECT_TRUE(t.wait_until([&](session::Controller&, const session::Snapshot&) {
           const auto streams = t.service.streams();
           return streams.size() > before && streams.back().frames.size() >= 4;
         }));
         t.dictation().finalize_recording(id, std::nullopt);
         EXPECT_TRUE(t.ended());
         return id;
       },
       session::kError, "MANAGED_AUDIO_QUOTA_EXHAUSTED", false, false,
       EntryWanted{"failed", "failed", "MANAGED_AUDIO_QUOTA_EXHAUSTED", false}, "failed", true, true},
      {"a cancel during the recording's write",
       [text_hold](Dictation& t) {
         text_hold->hold();
         t.held_wav->arm();
         const std::size_t asked = t.service.count("POST", "/v1/text/process");
         const std::uint64_t id = t.dictate();
         EXPECT_TRUE(t.held_wav->reached());
         // The text request waits in the fake before the cancel: one that reached it only after this
         // case opened the hold would wait there for the next case's, silencing the fake meanwhile.
         EXPECT_TRUE(t.wait_until([&](session::Controller&, const session::Snapshot& s) {
           return s.stage == session::kProcessing && t.service.count("POST", "/v1/text/process") > asked;
         }));
         t.dictation().cancel_recording_checked(std::nullopt, false);
         // The cancel marked the entry: it is no longer listed while its recording is still written.
         EXPECT_TRUE(t.wait_until([&](session::Controller&, const session::Snapshot&) {
           return history::list_history(t.app->store).empty();
         }));
         t.held_wav->open();
         text_hold->open();
         return id;
       },
       session::kIdle, std::nullopt, false, false, std::nullopt, std::nullopt, true, true},
      // Last: the session takes no delivery after the exit.
      {"an exit during the text stage",
       [text_hold](Dictation& t) {
         text_hold->hold();
         const std::size_t asked = t.service.count("POST", "/v1/text/process");
         const std::uint64_t id = t.dictate();
         EXPECT_TRUE(t.wait_until([&](session::Controller&, const session::Snapshot& s) {
           return s.stage == session::kProcessing && t.service.count("POST", "/v1/text/process") > asked;
         }));
         // The exit blocks its thread; the text model answers once the session was ended.
         std::thread exit([&t] { t.dictation().shutdown(session::kExitWaitLimit); });
         EXPECT_TRUE(t.wait_stage(session::kIdle));
         text_hold->open();
         exit.join();
         return id;
       },
       session::kIdle, std::nullopt, false, false,
       EntryWanted{"interrupted", "interrupted", "HISTORY_TASK_INTERRUPTED", true}, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main->run_pending();
    const std::size_t events_before = events->emitted().size();
    const std::uint64_t id = c.run(*this);
    ASSERT_TRUE(settle());
    desktop->settle_pastes();
    const session::Snapshot done = snapshot();
    EXPECT_EQ(done.stage, c.stage);
    EXPECT_EQ(done.error_code, c.error_code);
    if (c.text_kept) {
      ASSERT_TRUE(done.final_text);
      EXPECT_TRUE(done.final_text->starts_with("w0")) << *done.final_text;
      EXPECT_EQ(done.last_result_version, id) << "kept for the capsule";
    }
    EXPECT_EQ(field_text().find("w0") != std::string::npos, c.pasted) << field_text();

    // The history entry and its recording.
    const auto audio = dirs().data / storage::kHistoryAudioFolder;
    if (c.entry) {
      ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
        const auto records = history::list_history(app->store);
        return records.size() == 1 && records[0].recording && records[0].recording->phase == c.entry->phase &&
               records[0].recording->asset_state == "ready";
      })) << "the entry ends in its phase with its recording: "
          <<
          [&] {
            std::string listed;
            for (const auto& record : history::list_history(app->store))
              listed += record.status + "/" +
                        (record.recording ? record.recording->phase + "/" + record.recording->asset_state : "") + " ";
            return listed;
          }();
      const history::HistoryRecord entry = history::list_history(app->store)[0];
      EXPECT_EQ(entry.status, c.entry->status);
      EXPECT_EQ(entry.error_summary, c.entry->error_summary);
      EXPECT_EQ(entry.recording->task_id, std::to_string(id));
      EXPECT_EQ(entry.recognition_text.has_value(), c.entry->recognised);
      if (entry.recognition_text) EXPECT_TRUE(entry.recognition_text->starts_with("w0"));
      EXPECT_FALSE(entry.recording->delivery) << "nothing was delivered";
      EXPECT_TRUE(std::filesystem::exists(audio / entry.recording->asset_name));
    } else {
      EXPECT_TRUE(history::list_history(app->store).empty());
    }
    if (!c.entry) {
      EXPECT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
        return !std::filesystem::exists(audio) || std::filesystem::is_empty(audio);
      })) << "no recording and no unfinished write remain";
    }

    // The journal.
    if (c.journal_phase) {
      const auto rows = long_tasks::read_long_tasks(app->store);
      ASSERT_EQ(rows.size(), 1u) << "kept for recovery";
      EXPECT_EQ(rows[0].phase, *c.journal_phase);
    } else {
      EXPECT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) { return journal_rows() == 0; }))
          << journal_rows();
    }

    // The page: every history change is announced without a failure code (none without an
    // entry), and the last state event shows the final Snapshot unless the exit ended it.
    main->run_pending();
    const auto emitted = events->emitted();
    std::size_t changes = 0;
    std::optional<json::Ordered> last_state;
    for (std::size_t i = events_before; i < emitted.size(); ++i) {
      if (emitted[i].first == "quorvel://history-changed") {
        ++changes;
        EXPECT_TRUE(emitted[i].second.is_null()) << json::write(emitted[i].second);
      }
      if (emitted[i].first == session::kStateEvent) last_state = emitted[i].second;
    }
    EXPECT_EQ(changes > 0, c.announced) << changes;
    ASSERT_TRUE(last_state);
    const json::Ordered final_state = session::to_json(done);
    const bool shows_final =
        (*last_state)["stage"] == final_state["stage"] && (*last_state)["errorCode"] == final_state["errorCode"];
    EXPECT_EQ(shows_final, c.broadcast) << json::write(*last_state);

    for (const auto& row : long_tasks::read_long_tasks(app->store)) long_tasks::delete_long_task(app->store, row.id);
    for (const auto& record : history::list_history(app->store)) history::delete_history(app->store, record.id);
    desktop->update_element(field, [](SimElement& f) {
      f.value = u"Note: ";
      f.selection = TextRange{6, 0};
    });
  }
}

TEST_F(Dictation, AnExitWhileThePasteAwaitsItsProofRecordsTheDeliveryAndOutlivesNothing) {
  // The application takes its time with the paste: the proof is still awaited when the exit comes.
  desktop->set_paste_behavior(kEditor, SimPaste{SimPaste::Mode::Insert, std::chrono::milliseconds(1500)});
  const std::uint64_t id = dictate();
  ASSERT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) {
    return s.stage == session::kCompleted && s.delivery_evidence == DeliveryEvidence::Unconfirmed;
  }));
  const std::string text = *snapshot().final_text;
  app.reset();  // the application's exit: the session goes while its delivery is under way

  desktop->settle_pastes();
  EXPECT_EQ(field_text(), "Note: " + text);
  const storage::LocalStore store = open_store();
  ASSERT_TRUE(wait_until_stored([&] {
    const auto records = history::list_history(store);
    return records.size() == 1 && records[0].recording && records[0].recording->phase == "completed";
  })) << "the delivery's outcome is stored, not an interruption";
  const history::HistoryRecord entry = history::list_history(store)[0];
  EXPECT_EQ(entry.recording->task_id, std::to_string(id));
  ASSERT_TRUE(entry.recording->delivery);
  const bool proven = *entry.recording->delivery == "confirmed";
  if (!proven) EXPECT_EQ(*entry.recording->delivery, "unconfirmed");
  EXPECT_EQ(entry.status, "completed");
  EXPECT_EQ(entry.final_text, text);
  // A proven delivery leaves no journal; an unproven one keeps it for recovery.
  EXPECT_TRUE(wait_until_stored([&] { return long_tasks::read_long_tasks(store).size() == (proven ? 0u : 1u); }));
}

TEST_F(Dictation, AFailedTextStageFailsTheSessionAndKeepsTheRawRecognition) {
  service.set_text_model([](const fakes::TextCall&) -> std::optional<std::string> { return std::nullopt; });
  const std::uint64_t id = dictate();
  ASSERT_TRUE(ended());
  ASSERT_TRUE(settle());
  const session::Snapshot done = snapshot();
  EXPECT_EQ(done.stage, session::kError);
  EXPECT_EQ(done.error_code, "LONG_TEXT_PROCESSING_FAILED");
  ASSERT_TRUE(done.final_text) << "the raw recognition stays for the capsule";
  EXPECT_TRUE(done.final_text->starts_with("w0 w1")) << *done.final_text;
  EXPECT_EQ(done.last_result_version, id);
  EXPECT_EQ(field_text(), "Note: ") << "nothing was inserted";
  const auto rows = long_tasks::read_long_tasks(app->store);
  ASSERT_EQ(rows.size(), 1u) << "the failed journal stays for recovery";
  EXPECT_EQ(rows[0].phase, "failed");
}

TEST_F(Dictation, HistorySwitchedOffMidSessionKeepsNoEntryButStillDelivers) {
  session::StartArgs args;
  args.source = session::TargetSource::CaptureNow;
  const std::uint64_t id = record(std::move(args), 4);
  const commands::CommandRegistry registry = commands::application_commands();
  ASSERT_TRUE(commands::Invoker(registry, app.get()).invoke("set_history_enabled", R"({"enabled":false})").ok);
  dictation().finalize_recording(id, std::nullopt);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(settle());
  desktop->settle_pastes();
  const session::Snapshot done = snapshot();
  EXPECT_EQ(done.stage, session::kCompleted);
  ASSERT_TRUE(done.final_text);
  EXPECT_EQ(field_text(), "Note: " + *done.final_text);
  EXPECT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) { return journal_rows() == 0; }));
  EXPECT_TRUE(history::list_history(app->store).empty()) << "the entry's writes were refused";
  const auto audio = dirs().data / storage::kHistoryAudioFolder;
  EXPECT_TRUE(!std::filesystem::exists(audio) || std::filesystem::is_empty(audio)) << "and no recording was kept";
}

TEST_F(Dictation, AFailureAfterTheStopShowsItsCodeOnly) {
  session::StartArgs args;
  args.source = session::TargetSource::CaptureNow;
  ASSERT_EQ(start(std::move(args)), "OK");
  const std::uint64_t id = read([](session::Controller& c, const session::Snapshot&) { return c.session; });
  EXPECT_TRUE(dictation().complete_error(id, "ASR_FAILED: upstream said no at /tmp/x"));
  EXPECT_FALSE(dictation().complete_error(id, "ASR_FAILED: again")) << "the session already ended";
  ASSERT_TRUE(settle());
  const session::Snapshot done = snapshot();
  EXPECT_EQ(done.stage, session::kError);
  EXPECT_EQ(done.error_code, "ASR_FAILED") << "never a library's message or a path";
  EXPECT_EQ(field_text(), "Note: ");
}

TEST_F(Dictation, TheTextModelOffWithoutTranslationExpandsLocallyAndAsksNoModel) {
  store_settings([](auto& s) { s.text_model = "disabled"; });
  dictate();
  ASSERT_TRUE(ended());
  ASSERT_TRUE(settle());
  desktop->settle_pastes();
  const session::Snapshot done = snapshot();
  EXPECT_EQ(done.stage, session::kCompleted);
  EXPECT_EQ(service.count("POST", "/v1/text/process"), 0u);
  ASSERT_TRUE(done.final_text);
  EXPECT_EQ(field_text(), "Note: " + *done.final_text);
  read([](session::Controller& c, const session::Snapshot&) {
    EXPECT_FALSE(c.processing_result) << "the local path has no model answer";
    return 0;
  });
}

TEST_F(Dictation, AStopOfAnotherSessionOrASecondStopDoesNothing) {
  session::StartArgs args;
  args.source = session::TargetSource::CaptureNow;
  const std::uint64_t id = record(std::move(args), 3);
  dictation().finalize_recording(id + 1, std::nullopt);
  EXPECT_EQ(stage(), session::kRecording);
  dictation().finalize_recording(id, std::nullopt);
  dictation().finalize_recording(id, std::nullopt);
  ASSERT_TRUE(ended());
  ASSERT_TRUE(settle());
  EXPECT_EQ(snapshot().stage, session::kCompleted);
  desktop->settle_pastes();
  EXPECT_EQ(desktop->pastes(), 1) << "one stop, one paste";
}

}  // namespace
}  // namespace quorvel::testing
