// What the Settings screen derives from its document, the shell's update state and the answers of
// the back end. Pure.
import type { ClearOutcome, DictationSettings, ShortcutBinding, UpdateInfo, UpdateState } from "../../model";
import { DEFAULT_SETTINGS, withDefaults } from "../../shared/settings";
import { textsFor } from "../../texts/index";

export type FileTaskState = "unknown" | "busy" | "idle";
export type ShortcutTarget = "dictation" | "voiceAssistant" | "polish" | "translate" | "rewrite";

// A loaded or pushed document replaces the page's copy unless the copy is newer.
export function followed(current: DictationSettings | null, incoming: unknown): DictationSettings | null {
  const next = withDefaults(incoming);
  if (current && current.revision > next.revision) return null;
  return next;
}

// "busy" when a task says so, "idle" for a list without one, "unknown" for anything else.
export function fileTaskState(answer: unknown): FileTaskState {
  if (!Array.isArray(answer)) return "unknown";
  return answer.some((task) => typeof task === "object" && task !== null && task.busy === true) ? "busy" : "idle";
}

export function bindingOf(settings: DictationSettings, target: ShortcutTarget): ShortcutBinding {
  const found = settings.shortcuts.find((binding) => binding.target === target);
  return (
    found ??
    DEFAULT_SETTINGS.shortcuts.find((binding) => binding.target === target) ?? {
      target,
      keyCode: null,
      modifiers: 0,
    }
  );
}

export interface UpdateView {
  label: string;
  description: string;
  disabled: boolean;
  install: boolean;
}

const RUNNING_PHASES = ["checking", "downloading", "installing", "restartRequired"];

export function updateView(
  info: UpdateInfo | null,
  state: UpdateState,
  tasks: FileTaskState,
  active: boolean,
  english: boolean,
): UpdateView {
  const texts = textsFor(english).settings.update;
  const available = info?.available === true;
  const phase = state.phase;
  let label: string;
  if (phase === "checking") label = texts.checking;
  else if (phase === "downloading") {
    const total = state.total;
    label =
      total !== null && total > 0
        ? `${texts.downloading} ${Math.min(100, Math.round((state.downloaded / total) * 100))}%`
        : texts.downloading;
  } else if (phase === "installing" || phase === "restartRequired") label = texts.installing;
  else if (available) label = active ? texts.finishTask : texts.install;
  else label = texts.check;

  let description: string;
  if (tasks === "busy" || phase === "blocked") description = texts.busy;
  else if (available && tasks === "unknown") description = texts.confirming;
  else if (phase === "failed") description = texts.failed;
  else if (phase === "upToDate") description = texts.upToDate;
  else if (available) description = texts.available(info?.version ?? "");
  else description = texts.manual;

  const disabled = active || (available && tasks !== "idle") || RUNNING_PHASES.includes(phase);
  return { label, description, disabled, install: available };
}

// The line shown after a clearing of local data, and whether it is an alert.
export function clearResultLines(outcome: ClearOutcome, english: boolean): { text: string; alert: boolean }[] {
  const texts = textsFor(english).settings;
  const lines: { text: string; alert: boolean }[] = [];
  if (outcome.outcome === "complete") {
    lines.push({ text: texts.dataCleared, alert: false });
  } else {
    const labels: string[] = [];
    for (const issue of Array.isArray(outcome.issues) ? outcome.issues : []) {
      const category =
        typeof issue === "object" && issue !== null ? (issue as { category?: unknown }).category : undefined;
      const label =
        typeof category === "string" && Object.hasOwn(texts.categories, category)
          ? (texts.categories[category] ?? texts.otherData)
          : texts.otherData;
      if (!labels.includes(label)) labels.push(label);
    }
    if (labels.length === 0) labels.push(texts.otherData);
    const joined = labels.join(texts.labelSeparator);
    lines.push({
      text: outcome.outcome === "partial" ? texts.partialCleared(joined) : texts.clearFailedLabels(joined),
      alert: true,
    });
  }
  if (outcome.refreshFailed === true) lines.push({ text: texts.refreshFailed, alert: true });
  return lines;
}
