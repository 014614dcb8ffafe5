// The Help screen's topics, tutorial destinations, tools and permission states. Pure.
import type { PageId, Snapshot } from "../../model";
import type { IconName } from "../../shared/Icon";
import type { Texts } from "../../texts/index";

export type TopicId = "quick-start" | "tutorial" | "troubleshooting";

export const TOPICS: readonly { id: TopicId; icon: IconName }[] = [
  { id: "quick-start", icon: "mic" },
  { id: "tutorial", icon: "book" },
  { id: "troubleshooting", icon: "info" },
];

export const TUTORIAL_PAGES: readonly PageId[] = ["vocabulary", "snippets", "styles", "history"];

export type ToolCommand = "open_recordings_directory" | "open_logs_directory" | "copy_diagnostics";

export const TOOLS: readonly { command: ToolCommand; label: "openRecordings" | "openLogs" | "copyDiagnostics" }[] = [
  { command: "open_recordings_directory", label: "openRecordings" },
  { command: "open_logs_directory", label: "openLogs" },
  { command: "copy_diagnostics", label: "copyDiagnostics" },
];

// The feedback after a tool ran: the table's text, never the error itself.
export function toolFeedback(texts: Texts, command: ToolCommand, succeeded: boolean): string {
  const tool = texts.help.tools[command];
  return succeeded ? tool.ok : tool.failed;
}

export function permissionStates(
  texts: Texts,
  snapshot: Pick<Snapshot, "inputMonitoring" | "accessibility" | "microphone">,
) {
  const help = texts.help;
  const microphone =
    snapshot.microphone === "granted"
      ? help.allowed
      : snapshot.microphone === "denied"
        ? help.denied
        : help.notConfirmed;
  return [
    { label: help.inputMonitoring, state: snapshot.inputMonitoring ? help.allowed : help.notAllowed },
    { label: help.accessibility, state: snapshot.accessibility ? help.allowed : help.notAllowed },
    { label: help.microphone, state: microphone },
  ];
}
