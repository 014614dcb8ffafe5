// The fourteen events the back end pushes to the page, with the payload each carries.
import type { DictationSettings, ShortcutBinding, Snapshot, UpdateInfo } from "./model";

export interface EventPayloads {
  "quorvel://mac-state": Snapshot;
  "quorvel://history-changed": string | null;
  "quorvel://history-action": {
    id: string;
    session: number;
    operation: string;
    status: string;
    errorCode: string | null;
  };
  "quorvel://file-task-changed": null;
  "quorvel://settings-changed": DictationSettings;
  "quorvel://settings-error": string;
  "quorvel://shortcut-capture-ready": { sessionId: string };
  "quorvel://shortcut-capture-changed": { sessionId: string; binding: ShortcutBinding };
  "quorvel://text-context": { session: number; [field: string]: unknown };
  "quorvel://onboarding-input-error": { guideId: number; code: string };
  "quorvel://onboarding-input-closed": null;
  "quorvel://update-available": UpdateInfo;
  "quorvel://update-state": { phase: string; downloaded: number; total: number | null };
  "quorvel://local-data-changed": null;
}

export type EventName = keyof EventPayloads;

export const EVENT_NAMES: readonly EventName[] = [
  "quorvel://mac-state",
  "quorvel://history-changed",
  "quorvel://history-action",
  "quorvel://file-task-changed",
  "quorvel://settings-changed",
  "quorvel://settings-error",
  "quorvel://shortcut-capture-ready",
  "quorvel://shortcut-capture-changed",
  "quorvel://text-context",
  "quorvel://onboarding-input-error",
  "quorvel://onboarding-input-closed",
  "quorvel://update-available",
  "quorvel://update-state",
  "quorvel://local-data-changed",
];

// What a listener receives: the event's name and its JSON payload.
export interface BridgeEvent<E extends EventName> {
  event: E;
  payload: EventPayloads[E];
}
