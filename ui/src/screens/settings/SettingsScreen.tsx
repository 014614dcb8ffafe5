// The Settings screen: the one settings document edited on three tabs, each change saved at once.
// Its texts follow the language of the loaded document, and it tells the shell that language after
// every load and save.
import { useEffect, useRef, useState } from "preact/hooks";
import { settingsMessage } from "../../messages";
import type { AppInfo, ClearOutcome, UpdateInfo, UpdateState } from "../../model";
import { EmptyState, PageHeader } from "../../shared/controls";
import { holdKeyLabel } from "../../shared/keys";
import { isEnglish, textsFor } from "../../texts/index";
import { ModelsSection } from "../models/ModelsSection";
import { CaptureDialog } from "./CaptureDialog";
import { useShortcutCapture } from "./capture";
import { useSettingsDocument } from "./document";
import { GeneralTab } from "./GeneralTab";
import { useFileTaskState, useMicrophones } from "./polling";
import { type ShellAction, SystemTab } from "./SystemTab";
import "./settings.css";

export type SettingsTabId = "general" | "models" | "system";
const TABS: readonly SettingsTabId[] = ["general", "models", "system"];

export interface SettingsProps {
  english: boolean;
  initialTab: string;
  focusDictationShortcut: boolean;
  active: boolean;
  microphoneFallback: boolean;
  holdKey: string | null;
  launchAtLogin: boolean;
  updateInfo: UpdateInfo | null;
  updateState: UpdateState;
  appInfo: AppInfo | null;
  onLaunchAtLogin: (enabled: boolean) => Promise<void>;
  onCheckUpdate: () => void;
  onInstallUpdate: () => void;
  onAction: (name: ShellAction) => void;
  onClearData: () => Promise<ClearOutcome>;
  onLanguageChange: (language: string) => void;
  onReplayOnboarding: () => void;
}

function tabOf(name: string): SettingsTabId {
  return (TABS as readonly string[]).includes(name) ? (name as SettingsTabId) : "general";
}

export function SettingsScreen(props: SettingsProps) {
  const [tab, setTab] = useState<SettingsTabId>(() => tabOf(props.initialTab));
  const [focusShortcut, setFocusShortcut] = useState(false);
  // A save is refused while a capture runs; the capture is made after the document it saves into.
  const capturing = useRef<() => boolean>(() => false);
  // A provider save runs outside the document's own saves and holds the controls too.
  const [providerSaving, setProviderSaving] = useState(false);
  const doc = useSettingsDocument(props.english, props.onLanguageChange, () => capturing.current());
  const capture = useShortcutCapture(
    () => !props.active && !doc.saving && doc.settings !== null,
    doc.take,
    doc.english,
  );
  capturing.current = capture.running;
  const microphones = useMicrophones();
  const fileTasks = useFileTaskState();

  const settings = doc.settings;
  const loaded = settings !== null;
  useEffect(() => {
    if (!props.focusDictationShortcut || !loaded) return;
    setTab("general");
    setFocusShortcut(true);
  }, [props.focusDictationShortcut, loaded]);

  const english = settings ? isEnglish(settings.uiLanguage) : props.english;
  const texts = textsFor(english).settings;

  if (!settings) {
    return (
      <div class="settings-screen">
        <PageHeader title={texts.title} />
        {doc.loadFailed ? (
          <p class="alert" role="alert">
            {texts.loadFailed}
          </p>
        ) : (
          <EmptyState text={texts.loading} />
        )}
      </div>
    );
  }

  const locked = doc.saving || providerSaving || capture.capture !== null;
  const holdKey = holdKeyLabel(props.holdKey, english);
  const tabLabels: Record<SettingsTabId, string> = {
    general: texts.tabGeneral,
    models: texts.tabModels,
    system: texts.tabSystem,
  };
  const launchAtLogin = (enabled: boolean) => {
    props.onLaunchAtLogin(enabled).catch((failure: unknown) => doc.setError(settingsMessage(failure, english)));
  };

  return (
    <div class="settings-screen">
      <PageHeader title={texts.title} />
      <fieldset class="settings-tabs" aria-label={texts.tabs}>
        {TABS.map((id) => (
          <button
            key={id}
            type="button"
            class={tab === id ? "settings-tab-button active" : "settings-tab-button"}
            aria-pressed={tab === id}
            onClick={() => setTab(id)}
          >
            {tabLabels[id]}
          </button>
        ))}
      </fieldset>
      {doc.error && (
        <p class="alert" role="alert">
          {doc.error}
        </p>
      )}
      {tab === "general" && (
        <GeneralTab
          settings={settings}
          english={english}
          locked={locked}
          active={props.active}
          holdKey={holdKey}
          microphones={microphones}
          microphoneFallback={props.microphoneFallback}
          focusShortcut={focusShortcut}
          onSave={doc.save}
          onCapture={capture.start}
        />
      )}
      {tab === "models" && (
        <ModelsSection
          settings={settings}
          english={english}
          disabled={locked}
          onSave={doc.save}
          onDocument={doc.take}
          onSaving={setProviderSaving}
          onError={(error) => doc.setError(error === null ? "" : settingsMessage(error, english))}
        />
      )}
      {tab === "system" && (
        <SystemTab
          settings={settings}
          english={english}
          locked={locked}
          active={props.active}
          launchAtLogin={props.launchAtLogin}
          appInfo={props.appInfo}
          updateInfo={props.updateInfo}
          updateState={props.updateState}
          fileTasks={fileTasks}
          onSave={doc.save}
          onLaunchAtLogin={launchAtLogin}
          onCheckUpdate={props.onCheckUpdate}
          onInstallUpdate={props.onInstallUpdate}
          onAction={props.onAction}
          onClearData={props.onClearData}
          onReplayOnboarding={props.onReplayOnboarding}
        />
      )}
      <CaptureDialog
        capture={capture.capture}
        error={capture.error}
        english={english}
        holdKey={holdKey}
        onClose={capture.close}
        onAgain={capture.again}
      />
    </div>
  );
}
