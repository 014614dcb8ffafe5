// Whether the permissions the program needs are in place, read from a snapshot.
import type { Snapshot } from "../model";

type PermissionFields = Pick<Snapshot, "accessibility" | "inputMonitoringEffective" | "microphone">;

export function shortcutListeningReady(
  snapshot: Pick<Snapshot, "accessibility" | "inputMonitoringEffective">,
): boolean {
  return snapshot.accessibility === true && snapshot.inputMonitoringEffective === true;
}

export function permissionsReady(snapshot: PermissionFields): boolean {
  return shortcutListeningReady(snapshot) && snapshot.microphone === "granted";
}
