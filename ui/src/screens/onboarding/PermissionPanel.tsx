// The three system permissions with their grant, re-check and settings actions, in the guide's list
// or as settings rows. Every action ends in the shell's permission check; a failure only shows its
// message, the permission states stay as the last check left them.
import { useState } from "preact/hooks";
import { invoke } from "../../bridge";
import type { PermissionAnswer, Snapshot } from "../../model";
import { Button, SettingsRow } from "../../shared/controls";
import { Icon } from "../../shared/Icon";
import { holdKeyLabel } from "../../shared/keys";
import { textsFor } from "../../texts/index";
import {
  checkedStatus,
  grantAction,
  inputMonitoringOffered,
  type PermissionEntry,
  type PermissionSource,
  panelFailure,
  permissionEntries,
  restartSuggested,
} from "./permission-rules";

export interface PermissionPanelProps {
  snapshot: Snapshot;
  english?: boolean;
  checking: boolean;
  checkError: string;
  presentation?: "settings" | "onboarding";
  holdKey?: string | null;
  onActivePermission?: (source: PermissionSource) => void;
  onCheck: () => Promise<PermissionAnswer>;
}

type Command = "request_accessibility" | "request_microphone" | "request_input_monitoring" | "open_permission_settings";

export function PermissionPanel({
  snapshot,
  english = false,
  checking,
  checkError,
  presentation = "settings",
  holdKey = null,
  onActivePermission,
  onCheck,
}: PermissionPanelProps) {
  const texts = textsFor(english).permissions;
  const [working, setWorking] = useState(false);
  // The last check's answer and the last failure, worded in the language shown now.
  const [checked, setChecked] = useState<PermissionAnswer | null>(null);
  const [failed, setFailed] = useState<{ error: unknown } | null>(null);
  const status = checked ? checkedStatus(checked, english) : "";
  const error = failed ? panelFailure(failed.error, english) : "";
  const busy = working || checking;

  // `source` null: a plain re-check that acts on no permission in particular.
  const act = async (source: PermissionSource | null, command: Command | null) => {
    if (busy) return;
    if (source) onActivePermission?.(source);
    setChecked(null);
    setFailed(null);
    setWorking(true);
    try {
      if (command === "open_permission_settings") {
        if (source) await invoke(command, { source });
      } else if (command) {
        await invoke(command);
      }
      setChecked(await onCheck());
    } catch (failure) {
      setFailed({ error: failure });
    } finally {
      setWorking(false);
    }
  };
  const grant = (entry: PermissionEntry) => {
    const action = grantAction(entry.source, snapshot);
    void act(action.source, action.command);
  };
  const recheck = (source: PermissionSource | null) => void act(source, null);
  const openPane = (source: PermissionSource) => void act(source, "open_permission_settings");

  const key = holdKeyLabel(holdKey, english);
  const title = (source: PermissionSource, short: boolean) =>
    source === "inputMonitoring"
      ? texts.listeningTitle
      : source === "accessibility"
        ? texts.accessibilityTitle
        : short
          ? texts.microphoneShortTitle
          : texts.microphoneTitle;
  const description = (source: PermissionSource) =>
    source === "inputMonitoring"
      ? texts.listeningDescription(key)
      : source === "accessibility"
        ? texts.accessibilityDescription
        : texts.microphoneDescription;
  const entries = permissionEntries(snapshot);
  const restart = restartSuggested(snapshot);
  const offered = inputMonitoringOffered(snapshot);
  const extraBlock = offered && (
    <div class="permission-extra">
      <p>{texts.inputMonitoringNote}</p>
      <Button variant="ghost" disabled={busy} onClick={() => void act("inputMonitoring", "request_input_monitoring")}>
        {texts.requestInputMonitoring}
      </Button>
    </div>
  );

  if (presentation === "onboarding") {
    const count = entries.filter((entry) => entry.granted).length;
    const caption = error || (checkError ? texts.onboardingCheckFailed : status);
    return (
      <div class="permission-panel permission-panel-onboarding">
        <ul class="permission-list" aria-label={texts.listRecognized}>
          {entries.map((entry) => (
            <li key={entry.source} class={entry.granted ? "permission-item granted" : "permission-item"}>
              <span class="permission-icon">
                <Icon name={entry.icon} />
              </span>
              <div class="permission-text">
                <strong>{title(entry.source, true)}</strong>
                <span>{description(entry.source)}</span>
              </div>
              {entry.granted ? (
                <span class="permission-ready">
                  <Icon name="check" size={16} />
                  {texts.ready}
                </span>
              ) : (
                <Button disabled={busy} onClick={() => grant(entry)}>
                  {entry.source === "inputMonitoring" && snapshot.accessibility ? texts.checkAgain : texts.allowAccess}
                </Button>
              )}
            </li>
          ))}
        </ul>
        <div class="permission-summary">
          <span role="status">{busy ? texts.checking : texts.count(count)}</span>
          <Button variant="ghost" disabled={busy} onClick={() => recheck(null)}>
            {texts.checkAgain}
          </Button>
        </div>
        {caption && (
          <p
            class={error || checkError ? "permission-caption failed" : "permission-caption"}
            role={error || checkError ? "alert" : undefined}
          >
            {caption}
          </p>
        )}
        {restart && <p class="permission-caption">{texts.restart}</p>}
        {!snapshot.accessibility && <p class="permission-caption">{texts.onboardingAccessibilityFirst}</p>}
        <details class="permission-help">
          <summary>{texts.help}</summary>
          <div class="permission-help-body">
            <div class="permission-panes">
              {entries.map((entry) => (
                <Button key={entry.source} variant="ghost" disabled={busy} onClick={() => openPane(entry.source)}>
                  {texts.opensPane(entry.source === "inputMonitoring" ? texts.paneKeyboard : title(entry.source, true))}
                </Button>
              ))}
            </div>
            {extraBlock}
          </div>
        </details>
      </div>
    );
  }

  const rowState = (entry: PermissionEntry) => {
    if (entry.source !== "inputMonitoring") return entry.granted ? texts.granted : texts.notGranted;
    const listener = entry.granted ? texts.listenerReady : restart ? texts.listenerFailed : texts.listenerNotReady;
    return `${listener} · ${snapshot.inputMonitoring ? texts.inputMonitoringConfirmed : texts.inputMonitoringNotConfirmed}`;
  };
  const failure = error || (checkError ? texts.settingsCheckFailed : "");
  return (
    <div class="permission-panel permission-panel-settings">
      {entries.map((entry) => {
        const grantShown = !entry.granted && !(entry.source === "inputMonitoring" && snapshot.accessibility);
        return (
          <SettingsRow
            key={entry.source}
            title={title(entry.source, false)}
            description={`${description(entry.source)} ${rowState(entry)}`}
          >
            {grantShown && (
              <Button disabled={busy} onClick={() => grant(entry)}>
                {texts.grant}
              </Button>
            )}
            <Button disabled={busy} onClick={() => recheck(entry.source)}>
              {texts.checkAgain}
            </Button>
            <Button
              variant="ghost"
              disabled={busy}
              onClick={() => openPane(entry.source === "inputMonitoring" ? "accessibility" : entry.source)}
            >
              {texts.systemSettings}
            </Button>
          </SettingsRow>
        );
      })}
      <details class="permission-help">
        <summary>{texts.inputMonitoringSection}</summary>
        <div class="permission-help-body">
          {extraBlock}
          <Button variant="ghost" disabled={busy} onClick={() => openPane("inputMonitoring")}>
            {texts.openInputMonitoring}
          </Button>
        </div>
      </details>
      {(busy || status) && (
        <p class="permission-caption" role="status">
          {busy ? texts.checking : status}
        </p>
      )}
      {failure && (
        <p class="alert" role="alert">
          {failure}
        </p>
      )}
      {restart && <p class="permission-caption">{texts.restart}</p>}
      {!snapshot.accessibility && <p class="permission-caption">{texts.settingsAccessibilityFirst}</p>}
    </div>
  );
}
