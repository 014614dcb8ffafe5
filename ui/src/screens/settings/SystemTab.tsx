// The System tab: interface language, start-up, the recording bar, insertion, history, sounds,
// version and updates, the first-use guide, privacy, local data and diagnostics.
import type { AppInfo, ClearOutcome, DictationSettings, UpdateInfo, UpdateState } from "../../model";
import { Button, Select, SettingsRow, Toggle } from "../../shared/controls";
import { textsFor } from "../../texts/index";
import { HistorySection } from "./HistorySection";
import { LocalDataRow } from "./LocalDataRow";
import { type FileTaskState, updateView } from "./rules";

export type ShellAction = "preview_overlay_placement" | "reset_overlay_placement" | "export_diagnostics";

export interface SystemProps {
  settings: DictationSettings;
  english: boolean;
  locked: boolean;
  active: boolean;
  launchAtLogin: boolean;
  appInfo: AppInfo | null;
  updateInfo: UpdateInfo | null;
  updateState: UpdateState;
  fileTasks: FileTaskState;
  onSave: (change: Partial<DictationSettings>) => Promise<boolean>;
  onLaunchAtLogin: (enabled: boolean) => void;
  onCheckUpdate: () => void;
  onInstallUpdate: () => void;
  onAction: (name: ShellAction) => void;
  onClearData: () => Promise<ClearOutcome>;
  onReplayOnboarding: () => void;
}

type SwitchKey =
  "autoCheckUpdates" | "showIdleAnchor" | "autoPaste" | "restoreClipboard" | "playStartSound" | "playStopSound";

export function SystemTab(props: SystemProps) {
  const { settings, english, locked, active, onSave } = props;
  const texts = textsFor(english).settings;
  const update = updateView(props.updateInfo, props.updateState, props.fileTasks, active, english);

  const switchRow = (key: SwitchKey, title: string, description?: string) => (
    <SettingsRow title={title} description={description}>
      <Toggle
        label={title}
        checked={settings[key]}
        disabled={locked}
        onChange={(next) => void onSave({ [key]: next })}
      />
    </SettingsRow>
  );

  return (
    <div class="settings-tab">
      <section class="settings-card">
        <SettingsRow title={texts.interfaceLanguage}>
          <Select
            label={texts.interfaceLanguage}
            value={settings.uiLanguage === "en-US" ? "en-US" : "zh-CN"}
            options={[
              { value: "zh-CN", label: "简体中文" },
              { value: "en-US", label: "English" },
            ]}
            disabled={locked}
            onChange={(value) => void onSave({ uiLanguage: value })}
          />
        </SettingsRow>
        <SettingsRow title={texts.launchAtLogin} description={texts.launchAtLoginText}>
          <Toggle
            label={texts.launchAtLogin}
            checked={props.launchAtLogin}
            disabled={locked}
            onChange={props.onLaunchAtLogin}
          />
        </SettingsRow>
        {switchRow("autoCheckUpdates", texts.autoCheckUpdates, texts.autoCheckUpdatesText)}
        {switchRow("showIdleAnchor", texts.showIdleAnchor, texts.showIdleAnchorText)}
        <SettingsRow title={texts.overlayPosition} description={texts.overlayPositionText}>
          <Button disabled={locked || active} onClick={() => props.onAction("preview_overlay_placement")}>
            {texts.previewOverlay}
          </Button>
          <Button disabled={locked || active} onClick={() => props.onAction("reset_overlay_placement")}>
            {texts.reset}
          </Button>
        </SettingsRow>
        {switchRow("autoPaste", texts.autoPaste, texts.autoPasteText)}
        {switchRow("restoreClipboard", texts.restoreClipboard, texts.restoreClipboardText)}
      </section>

      <HistorySection english={english} locked={locked} active={active} />

      <section class="settings-card">
        <h2 class="settings-section-title">{texts.sounds}</h2>
        {switchRow("playStartSound", texts.playStartSound)}
        {switchRow("playStopSound", texts.playStopSound)}
      </section>

      <section class="settings-card">
        <h2 class="settings-section-title">{texts.about}</h2>
        <SettingsRow
          title={
            <>
              {texts.currentVersion} <span class="settings-version">{props.appInfo?.version ?? "…"}</span>
            </>
          }
          description={update.description}
        >
          <Button
            className="update-button"
            disabled={locked || update.disabled}
            onClick={update.install ? props.onInstallUpdate : props.onCheckUpdate}
          >
            {update.label}
          </Button>
        </SettingsRow>
      </section>

      <section class="settings-card">
        <h2 class="settings-section-title">{texts.permissions}</h2>
        <SettingsRow title={texts.firstUseGuide} description={texts.firstUseGuideText}>
          <Button disabled={locked || active} onClick={props.onReplayOnboarding}>
            {texts.replayGuide}
          </Button>
        </SettingsRow>
      </section>

      <section class="settings-card">
        <h2 class="settings-section-title">{texts.privacy}</h2>
        <SettingsRow title={texts.keyring} description={texts.keyringText}>
          <span class="settings-value">{texts.keyringValue}</span>
        </SettingsRow>
        <SettingsRow title={texts.selectedTextPrivacy} description={texts.selectedTextPrivacyText}>
          <span class="settings-value">{texts.selectedTextPrivacyValue}</span>
        </SettingsRow>
        <LocalDataRow english={english} locked={locked} active={active} onClearData={props.onClearData} />
        <SettingsRow title={texts.diagnostics} description={texts.diagnosticsText}>
          <Button disabled={locked} onClick={() => props.onAction("export_diagnostics")}>
            {texts.exportDiagnostics}
          </Button>
        </SettingsRow>
      </section>
    </div>
  );
}
