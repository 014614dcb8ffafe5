// Every command the back end serves, in its registration order, with the argument keys each reads
// (optional ones apart) and the types the page sends and expects. The one list of the page's calls:
// bridge.ts accepts only these names, and the list is compared with the program's own table.
import type {
  AccountView,
  AppInfo,
  CaptureAnswer,
  CatalogueModel,
  ClearOutcome,
  ClientCapabilities,
  DesktopBootstrap,
  DictationSettings,
  LocalModelStatus,
  PermissionAnswer,
  Provider,
  ProviderKind,
  Snapshot,
  UpdateInfo,
} from "./model";

type NoArgs = Record<string, never>;

export interface CommandSpec<A, R> {
  readonly args: readonly string[];
  readonly optional: readonly string[];
  // Carry the argument and answer types; never set.
  readonly types?: { args: A; answer: R };
}

function command<A extends object = NoArgs, R = unknown>(
  args: readonly (keyof A & string)[] = [],
  optional: readonly (keyof A & string)[] = [],
): CommandSpec<A, R> {
  return { args, optional };
}

type Id = { id: string };
type Session = { session: number };
type Version = { version: number };

export const COMMANDS = {
  list_long_recoveries: command<NoArgs, unknown[]>(),
  delete_long_recovery: command<Id, null>(["id"]),
  get_app_info: command<NoArgs, AppInfo>(),
  get_context_permissions: command(),
  request_context_permission: command<{ source: string }>(["source"]),
  get_membership_catalog: command(),
  get_account_avatar: command<NoArgs, string | null>(),
  get_settings: command<NoArgs, DictationSettings>(),
  update_settings: command<{ settings: DictationSettings }, DictationSettings>(["settings"]),
  capture_shortcut: command<{ sessionId: string; target: string }, CaptureAnswer | null>(["sessionId", "target"]),
  cancel_shortcut_capture: command<{ sessionId: string }, null>(["sessionId"]),
  save_custom_provider: command<{ kind: ProviderKind; provider: Provider; apiKey?: string | null }, DictationSettings>(
    ["kind", "provider"],
    ["apiKey"],
  ),
  test_custom_provider: command<{ kind: ProviderKind; id: string }, number>(["kind", "id"]),
  get_local_model_status: command<NoArgs, LocalModelStatus>(),
  download_model: command<NoArgs, null>(),
  cancel_model_download: command<NoArgs, null>(),
  preview_overlay_placement: command<NoArgs, null>(),
  reset_overlay_placement: command<NoArgs, null>(),
  get_text_context: command(),
  begin_text_from_record: command<{ kind: string; id: string }>(["kind", "id"]),
  process_text: command<{ session: number; instruction: string }>(["session", "instruction"]),
  cancel_text_processing: command<Session, null>(["session"]),
  deliver_text_result: command<Session, null>(["session"]),
  pick_file_transcription_files: command<NoArgs, string[]>(),
  list_file_transcriptions: command<NoArgs, unknown[]>(),
  validate_file_transcription_config: command<NoArgs, null>(),
  preview_file_transcription_retry: command<Id>(["id"]),
  submit_file_transcriptions: command<{ paths: string[]; model?: string | null; language?: string | null }, null>(
    ["paths"],
    ["model", "language"],
  ),
  confirm_file_transcription_consent: command<Id, null>(["id"]),
  retry_file_transcription: command<
    { id: string; billingConfirmed: boolean; fullReprocessConfirmed: boolean; expectedConfigFingerprint: string },
    null
  >(["id", "billingConfirmed", "fullReprocessConfirmed", "expectedConfigFingerprint"]),
  cancel_file_transcription: command<Id, null>(["id"]),
  remove_file_transcription: command<Id, null>(["id"]),
  get_dictation_settings: command<NoArgs, Partial<DictationSettings>>(),
  save_dictation_settings: command<{ settings: DictationSettings }, DictationSettings>(["settings"]),
  list_microphones: command<NoArgs, { id: string; name: string }[]>(),
  get_asr_models: command<NoArgs, CatalogueModel[]>(),
  get_desktop_bootstrap: command<NoArgs, DesktopBootstrap>(),
  get_client_capabilities: command<NoArgs, ClientCapabilities>(),
  get_mac_snapshot: command<NoArgs, Snapshot>(),
  start_recording: command<NoArgs, null>(),
  start_recording_from_home: command<NoArgs, null>(),
  run_history_action: command<{ id: string; operation: string; billingConfirmed?: boolean | null }, number>(
    ["id", "operation"],
    ["billingConfirmed"],
  ),
  cancel_history_action: command<Session, null>(["session"]),
  stop_recording: command<{ expectedSession?: number | null }, null>([], ["expectedSession"]),
  cancel_recording: command<NoArgs, null>(),
  insert_result: command<{ text: string }, null>(["text"]),
  copy_result: command<{ text: string }, null>(["text"]),
  restore_pending_result: command<Version, null>(["version"]),
  copy_pending_result: command<Version, null>(["version"]),
  discard_pending_result: command<Version, null>(["version"]),
  open_recordings_directory: command<NoArgs, null>(),
  open_logs_directory: command<NoArgs, null>(),
  copy_diagnostics: command<NoArgs, null>(),
  request_input_monitoring: command<NoArgs, Snapshot>(),
  check_system_permissions: command<NoArgs, PermissionAnswer>(),
  open_permission_settings: command<{ source: string }, null>(["source"]),
  get_onboarding_state: command<NoArgs, { state: string }>(),
  start_onboarding_test: command<NoArgs, number>(),
  enter_onboarding_input: command<NoArgs, { guideId: number; mode: string | null }>(),
  set_onboarding_input_mode: command<{ guideId: number; mode?: string | null }, null>(["guideId"], ["mode"]),
  leave_onboarding_input: command<{ guideId: number }, null>(["guideId"]),
  cancel_onboarding_test: command<Session, null>(["session"]),
  complete_onboarding_test: command<Session, null>(["session"]),
  dismiss_onboarding_test: command<Session, null>(["session"]),
  request_accessibility: command<NoArgs, Snapshot>(),
  request_microphone: command<NoArgs, Snapshot>(),
  start_apple_login: command<NoArgs, null>(),
  start_wechat_login: command<NoArgs, null>(),
  get_account_state: command<NoArgs, AccountView>(),
  cancel_wechat_login: command<NoArgs, null>(),
  open_wechat_login_browser: command<NoArgs, null>(),
  poll_wechat_login: command<NoArgs, AccountView>(),
  refresh_account: command<NoArgs, AccountView>(),
  logout_account: command<NoArgs, null>(),
  account_payment: command<{ action: string; priceCode?: string | null }, AccountView>(["action"], ["priceCode"]),
  logout_all: command<NoArgs, null>(),
  delete_account: command<NoArgs, null>(),
  get_commercial_summary: command(),
  list_local_entries: command<{ kind: string }, unknown[]>(["kind"]),
  get_selected_style: command(),
  select_style: command<{ category: string; variant: string }, null>(["category", "variant"]),
  analyze_import_file: command<{ target: string; fileName: string; dataBase64: string }>([
    "target",
    "fileName",
    "dataBase64",
  ]),
  preview_import: command<{ sessionId: string; sourceId: string; mapping: unknown; duplicatePolicy: string }>([
    "sessionId",
    "sourceId",
    "mapping",
    "duplicatePolicy",
  ]),
  list_import_preview_rows: command<{ sessionId: string; offset: number; limit: number; status?: string | null }>(
    ["sessionId", "offset", "limit"],
    ["status"],
  ),
  commit_import: command<{ sessionId: string; duplicatePolicy: string }>(["sessionId", "duplicatePolicy"]),
  cancel_import_session: command<{ sessionId: string }, null>(["sessionId"]),
  save_import_template: command<{ target: string; format: string; uiLanguage: string }>([
    "target",
    "format",
    "uiLanguage",
  ]),
  save_local_entry: command<{ request: unknown }>(["request"]),
  delete_local_entry: command<Id, null>(["id"]),
  clear_local_data: command<NoArgs, ClearOutcome>(),
  clear_local_entries: command<{ kind: string }, null>(["kind"]),
  list_history: command<NoArgs, unknown[]>(),
  delete_history: command<Id, null>(["id"]),
  get_history_enabled: command<NoArgs, boolean>(),
  set_history_enabled: command<{ enabled: boolean }, null>(["enabled"]),
  get_launch_at_login: command<NoArgs, boolean>(),
  set_launch_at_login: command<{ enabled: boolean }, null>(["enabled"]),
  check_for_updates: command<NoArgs, UpdateInfo>(),
  install_update: command<NoArgs, null>(),
  export_diagnostics: command<NoArgs, string>(),
  resolve_style_app_presentations: command<{ apps: unknown[] }>(["apps"]),
  list_style_app_candidates: command<NoArgs, unknown[]>(),
  list_writing_styles: command<NoArgs, unknown[]>(),
  // The X keysym name of the key held to dictate; null where no desktop listens.
  get_hold_key: command<NoArgs, string | null>(),
} as const;

export type CommandName = keyof typeof COMMANDS;
type SpecOf<K extends CommandName> = (typeof COMMANDS)[K];
export type CommandArgs<K extends CommandName> = SpecOf<K> extends CommandSpec<infer A, unknown> ? A : never;
export type CommandAnswer<K extends CommandName> = SpecOf<K> extends CommandSpec<object, infer R> ? R : never;

// Commands whose arguments object may be left out.
export type ArgsFreeCommand = {
  [K in CommandName]: CommandArgs<K> extends NoArgs ? K : never;
}[CommandName];

export function isCommandName(name: string): name is CommandName {
  return Object.hasOwn(COMMANDS, name);
}
