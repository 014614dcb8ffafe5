// The permission panel's entries and what it says after a check or a failure. Pure.

import type { CommandName } from "../../commands";
import { errorText } from "../../messages";
import type { PermissionAnswer, Snapshot } from "../../model";
import { shortcutListeningReady } from "../../shared/permissions";
import { textsFor } from "../../texts/index";

export type PermissionSource = "inputMonitoring" | "accessibility" | "microphone";

type PermissionFields = Pick<
  Snapshot,
  "accessibility" | "inputMonitoring" | "inputMonitoringEffective" | "inputMonitoringRestartSuggested" | "microphone"
>;

// What the grant button of an entry does: a command (with the source for the settings pane) or a
// plain re-check.
export type GrantAction =
  | {
      command: Extract<CommandName, "request_accessibility" | "request_microphone" | "open_permission_settings">;
      source: PermissionSource;
    }
  | { command: null; source: PermissionSource };

export interface PermissionEntry {
  source: PermissionSource;
  icon: "keyboard" | "shield" | "mic";
  granted: boolean;
}

export function permissionEntries(snapshot: PermissionFields): PermissionEntry[] {
  return [
    { source: "inputMonitoring", icon: "keyboard", granted: shortcutListeningReady(snapshot) },
    { source: "accessibility", icon: "shield", granted: snapshot.accessibility === true },
    { source: "microphone", icon: "mic", granted: snapshot.microphone === "granted" },
  ];
}

export function grantAction(source: PermissionSource, snapshot: PermissionFields): GrantAction {
  if (source === "inputMonitoring") {
    return snapshot.accessibility
      ? { command: null, source: "inputMonitoring" }
      : { command: "request_accessibility", source: "accessibility" };
  }
  if (source === "accessibility") return { command: "request_accessibility", source };
  // The sound server's answer does not change by asking again: a denied microphone is set up in the
  // desktop's sound settings.
  if (snapshot.microphone === "denied") return { command: "open_permission_settings", source };
  return { command: "request_microphone", source };
}

// Accessibility is on but the key listener does not run.
export function listenerStalled(snapshot: PermissionFields): boolean {
  return snapshot.accessibility === true && !shortcutListeningReady(snapshot);
}

export function restartSuggested(snapshot: PermissionFields): boolean {
  return listenerStalled(snapshot) && snapshot.inputMonitoringRestartSuggested === true;
}

// The separate key-event request is offered only while the listener is stalled without that access.
export function inputMonitoringOffered(snapshot: PermissionFields): boolean {
  return listenerStalled(snapshot) && snapshot.inputMonitoring === false;
}

export function checkedStatus(answer: PermissionAnswer, english: boolean): string {
  const texts = textsFor(english).permissions;
  if (!answer.accessibility) return texts.statusAccessibilityMissing;
  if (shortcutListeningReady(answer)) return texts.statusListeningReady;
  return answer.inputMonitoringRestartSuggested === true ? texts.statusRestart : texts.statusNotActive;
}

// A failure worded by the panel's own table, by exact code.
export function panelFailure(error: unknown, english: boolean): string {
  const texts = textsFor(english).permissions;
  return texts.codes[errorText(error)] ?? texts.failed;
}

// The permission the guidance shows: the one acted on last while still missing, else the first missing.
export function guidedPermission(
  snapshot: PermissionFields,
  lastActed: PermissionSource | null,
): PermissionSource | null {
  const missing = permissionEntries(snapshot)
    .filter((entry) => !entry.granted)
    .map((entry) => entry.source);
  if (lastActed && missing.includes(lastActed)) return lastActed;
  return missing[0] ?? null;
}
