// Test support: the page's command table as the tests hold it, one row per command in the
// dispatcher's order: its exact name, its handler kind, the argument keys it reads in the order it
// decodes them, and its optional keys (absent and null alike). A command missing from the program
// or one too many fails the table test; the property test calls every row.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "src/commands/registry.hpp"

namespace quorvel::testing {

// Holds the expected shape of the page's commands as plain data, written out by hand so that tests
// can compare it with the real registry or build calls from it. A row is one CommandRow, and
// command_table() hands out the same list to whoever asks. Nothing here reads the registry; the
// one tie to the program is the HandlerKind type. A change to a command's name, kind, keys or
// position therefore has to be made in its row too.
struct CommandRow {
  // A view that owns no text. The rows below use string literals, which last for the whole
  // program; a row made from a temporary string would be left dangling.
  std::string_view name;
  // Cannot be told from the command's name, so look it up when adding a row: cancel_recording is
  // AsyncBlocking while cancel_model_download is Sync, and get_asr_models is Async while
  // get_settings is Sync.
  commands::HandlerKind kind;
  // Order is part of the expectation: begin_text_from_record has "kind" before "id", and a list
  // with the two swapped would not compare equal. Keys are spelled per command, so "session",
  // "sessionId" and "expectedSession" are three different keys. A key says nothing about the type
  // or inner shape of its value: "enabled", "paths" and "settings" are listed alike.
  std::vector<std::string_view> required;
  // Whether a key is optional belongs to the command, not to the key: "billingConfirmed" is
  // optional for run_history_action but required for retry_file_transcription. For
  // save_custom_provider a call with just "kind" and "provider" has all the required keys, and
  // "apiKey" may be left out. Having two lists means that a row does not record where an optional
  // key falls among the required ones.
  std::vector<std::string_view> optional;
};

// Returns a reference to one shared list, so callers can loop over it without copying, and views
// or references taken from it stay good until static objects are destroyed at exit.
inline const std::vector<CommandRow>& command_table() {
  using commands::HandlerKind;
  // Built once, on the first call, and the language makes that first call safe from several
  // threads. Fields are filled by position, and the last two have the same type, so swapping their
  // braces still compiles and turns required keys into optional ones. That is why stop_recording
  // keeps an empty pair before {"expectedSession"}: without it the key would count as required.
  // The vector keeps rows as written; it neither sorts them nor rejects a repeated name, so a new
  // row must be put in its proper place by hand.
  static const std::vector<CommandRow> rows = {
      {"list_long_recoveries", HandlerKind::Sync, {}, {}},
      {"delete_long_recovery", HandlerKind::Sync, {"id"}, {}},
      {"get_app_info", HandlerKind::Sync, {}, {}},
      {"get_context_permissions", HandlerKind::Sync, {}, {}},
      {"request_context_permission", HandlerKind::Sync, {"source"}, {}},
      {"get_membership_catalog", HandlerKind::Async, {}, {}},
      {"get_account_avatar", HandlerKind::Async, {}, {}},
      {"get_settings", HandlerKind::Sync, {}, {}},
      {"update_settings", HandlerKind::Sync, {"settings"}, {}},
      {"capture_shortcut", HandlerKind::Async, {"sessionId", "target"}, {}},
      {"cancel_shortcut_capture", HandlerKind::Sync, {"sessionId"}, {}},
      {"save_custom_provider", HandlerKind::Sync, {"kind", "provider"}, {"apiKey"}},
      {"test_custom_provider", HandlerKind::Async, {"kind", "id"}, {}},
      {"get_local_model_status", HandlerKind::AsyncBlocking, {}, {}},
      {"download_model", HandlerKind::Sync, {}, {}},
      {"cancel_model_download", HandlerKind::Sync, {}, {}},
      {"preview_overlay_placement", HandlerKind::Sync, {}, {}},
      {"reset_overlay_placement", HandlerKind::Sync, {}, {}},
      {"get_text_context", HandlerKind::Sync, {}, {}},
      {"begin_text_from_record", HandlerKind::Sync, {"kind", "id"}, {}},
      {"process_text", HandlerKind::Async, {"session", "instruction"}, {}},
      {"cancel_text_processing", HandlerKind::Sync, {"session"}, {}},
      {"deliver_text_result", HandlerKind::AsyncBlocking, {"session"}, {}},
      {"pick_file_transcription_files", HandlerKind::AsyncBlocking, {}, {}},
      {"list_file_transcriptions", HandlerKind::Sync, {}, {}},
      {"validate_file_transcription_config", HandlerKind::Async, {}, {}},
      {"preview_file_transcription_retry", HandlerKind::Async, {"id"}, {}},
      {"submit_file_transcriptions", HandlerKind::AsyncBlocking, {"paths"}, {"model", "language"}},
      {"confirm_file_transcription_consent", HandlerKind::Sync, {"id"}, {}},
      {"retry_file_transcription",
       HandlerKind::Async,
       {"id", "billingConfirmed", "fullReprocessConfirmed", "expectedConfigFingerprint"},
       {}},
      {"cancel_file_transcription", HandlerKind::Sync, {"id"}, {}},
      {"remove_file_transcription", HandlerKind::Sync, {"id"}, {}},
      {"get_dictation_settings", HandlerKind::Sync, {}, {}},
      {"save_dictation_settings", HandlerKind::Sync, {"settings"}, {}},
      {"list_microphones", HandlerKind::Sync, {}, {}},
      {"get_asr_models", HandlerKind::Async, {}, {}},
      {"get_desktop_bootstrap", HandlerKind::Async, {}, {}},
      {"get_client_capabilities", HandlerKind::Sync, {}, {}},
      {"get_mac_snapshot", HandlerKind::Sync, {}, {}},
      {"start_recording", HandlerKind::AsyncBlocking, {}, {}},
      {"start_recording_from_home", HandlerKind::AsyncBlocking, {}, {}},
      {"run_history_action", HandlerKind::Sync, {"id", "operation"}, {"billingConfirmed"}},
      {"cancel_history_action", HandlerKind::Sync, {"session"}, {}},
      {"stop_recording", HandlerKind::AsyncBlocking, {}, {"expectedSession"}},
      {"cancel_recording", HandlerKind::AsyncBlocking, {}, {}},
      {"insert_result", HandlerKind::AsyncBlocking, {"text"}, {}},
      {"copy_result", HandlerKind::Sync, {"text"}, {}},
      {"restore_pending_result", HandlerKind::Sync, {"version"}, {}},
      {"copy_pending_result", HandlerKind::Sync, {"version"}, {}},
      {"discard_pending_result", HandlerKind::Sync, {"version"}, {}},
      {"open_recordings_directory", HandlerKind::Sync, {}, {}},
      {"open_logs_directory", HandlerKind::Sync, {}, {}},
      {"copy_diagnostics", HandlerKind::Sync, {}, {}},
      {"request_input_monitoring", HandlerKind::AsyncBlocking, {}, {}},
      {"check_system_permissions", HandlerKind::AsyncBlocking, {}, {}},
      {"open_permission_settings", HandlerKind::AsyncBlocking, {"source"}, {}},
      {"get_onboarding_state", HandlerKind::Sync, {}, {}},
      {"start_onboarding_test", HandlerKind::AsyncBlocking, {}, {}},
      {"enter_onboarding_input", HandlerKind::Sync, {}, {}},
      {"set_onboarding_input_mode", HandlerKind::Sync, {"guideId"}, {"mode"}},
      {"leave_onboarding_input", HandlerKind::Sync, {"guideId"}, {}},
      {"cancel_onboarding_test", HandlerKind::Sync, {"session"}, {}},
      {"complete_onboarding_test", HandlerKind::AsyncBlocking, {"session"}, {}},
      {"dismiss_onboarding_test", HandlerKind::Sync, {"session"}, {}},
      {"request_accessibility", HandlerKind::Sync, {}, {}},
      {"request_microphone", HandlerKind::Sync, {}, {}},
      {"start_apple_login", HandlerKind::Async, {}, {}},
      {"start_wechat_login", HandlerKind::Async, {}, {}},
      {"get_account_state", HandlerKind::Sync, {}, {}},
      {"cancel_wechat_login", HandlerKind::Sync, {}, {}},
      {"open_wechat_login_browser", HandlerKind::Async, {}, {}},
      {"poll_wechat_login", HandlerKind::Async, {}, {}},
      {"refresh_account", HandlerKind::Async, {}, {}},
      {"logout_account", HandlerKind::Async, {}, {}},
      {"account_payment", HandlerKind::Async, {"action"}, {"priceCode"}},
      {"logout_all", HandlerKind::Async, {}, {}},
      {"delete_account", HandlerKind::Async, {}, {}},
      {"get_commercial_summary", HandlerKind::Async, {}, {}},
      {"list_local_entries", HandlerKind::Sync, {"kind"}, {}},
      {"get_selected_style", HandlerKind::Sync, {}, {}},
      {"select_style", HandlerKind::Sync, {"category", "variant"}, {}},
      {"analyze_import_file", HandlerKind::AsyncBlocking, {"target", "fileName", "dataBase64"}, {}},
      {"preview_import", HandlerKind::AsyncBlocking, {"sessionId", "sourceId", "mapping", "duplicatePolicy"}, {}},
      {"list_import_preview_rows", HandlerKind::Sync, {"sessionId", "offset", "limit"}, {"status"}},
      {"commit_import", HandlerKind::AsyncBlocking, {"sessionId", "duplicatePolicy"}, {}},
      {"cancel_import_session", HandlerKind::Sync, {"sessionId"}, {}},
      {"save_import_template", HandlerKind::AsyncBlocking, {"target", "format", "uiLanguage"}, {}},
      {"save_local_entry", HandlerKind::Sync, {"request"}, {}},
      {"delete_local_entry", HandlerKind::Sync, {"id"}, {}},
      {"clear_local_data", HandlerKind::AsyncBlocking, {}, {}},
      {"clear_local_entries", HandlerKind::Sync, {"kind"}, {}},
      {"list_history", HandlerKind::Sync, {}, {}},
      {"delete_history", HandlerKind::Sync, {"id"}, {}},
      {"get_history_enabled", HandlerKind::Sync, {}, {}},
      {"set_history_enabled", HandlerKind::Sync, {"enabled"}, {}},
      {"get_launch_at_login", HandlerKind::Sync, {}, {}},
      {"set_launch_at_login", HandlerKind::Sync, {"enabled"}, {}},
      {"check_for_updates", HandlerKind::Async, {}, {}},
      {"install_update", HandlerKind::Async, {}, {}},
      {"export_diagnostics", HandlerKind::Sync, {}, {}},
      {"resolve_style_app_presentations", HandlerKind::AsyncBlocking, {"apps"}, {}},
      {"list_style_app_candidates", HandlerKind::Sync, {}, {}},
      {"list_writing_styles", HandlerKind::Sync, {}, {}},
      {"get_hold_key", HandlerKind::Sync, {}, {}},
  };
  // The list is const from here on; a test that needs a changed or reordered table has to copy it
  // first.
  return rows;
}

}  // namespace quorvel::testing
