// The rules of the Styles screen: the applications it offers, their names, whether the settings may
// be edited, and the changes a card or an application makes to the settings document.
import type { AppAssignment, AppIdentity, DictationSettings, StyleCategory } from "../../model";
import { appKey } from "../../shared/apps";
import { STYLE_CATEGORIES } from "../../shared/settings";

export type StyleLanguage = "zh-CN" | "en-US";

export interface WritingStyle {
  id: string;
  language: string;
  category: string;
  variant: string;
  name: string;
  requiresCloudAi: boolean;
}

export interface AppPresentation {
  stableKey: string;
  displayName?: string | null;
  iconDataUrl?: string | null;
}

// The candidates in their order; each assigned application replaces the candidate of its key, or
// comes after them when no candidate has it.
export function combinedApps(candidates: readonly AppIdentity[], assignments: readonly AppAssignment[]): AppIdentity[] {
  const list = [...candidates];
  for (const { app } of assignments) {
    const key = appKey(app);
    const index = list.findIndex((candidate) => appKey(candidate) === key);
    if (index >= 0) list[index] = app;
    else list.push(app);
  }
  // Candidates that name the same application (bundle ids differing in letter case) are one.
  const seen = new Set<string>();
  return list.filter((app) => {
    const key = appKey(app);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function shownName(app: AppIdentity, presentation: AppPresentation | undefined, unknown: string): string {
  return (
    text(presentation?.displayName) || text(app.processName) || text(app.bundleId) || text(app.bundlePath) || unknown
  );
}

export function editable(settings: DictationSettings | null): boolean {
  return settings !== null && settings.styleMigrationVersion === 1 && !settings.styleMigrationError;
}

export function selectionKey(language: StyleLanguage): "zhCn" | "enUs" {
  return language === "en-US" ? "enUs" : "zhCn";
}

// The settings with the category's style of that language set to the card's id.
export function withStyle(
  settings: DictationSettings,
  language: StyleLanguage,
  category: StyleCategory,
  id: string,
): DictationSettings {
  const key = selectionKey(language);
  return {
    ...settings,
    styleSelections: { ...settings.styleSelections, [key]: { ...settings.styleSelections[key], [category]: id } },
  };
}

export function stylesFor(styles: readonly WritingStyle[], language: StyleLanguage, category: StyleCategory) {
  return styles.filter((style) => style.language === language && style.category === category);
}

// The category an application is assigned to, or null.
export function categoryOf(assignments: readonly AppAssignment[], app: AppIdentity): string | null {
  const key = appKey(app);
  return assignments.find((entry) => appKey(entry.app) === key)?.category ?? null;
}

// The tab a key moves to from `index`: arrows wrap, Home and End go to the ends; null for other keys.
export function nextTab(index: number, key: string): number | null {
  const count = STYLE_CATEGORIES.length;
  if (key === "ArrowRight") return (index + 1) % count;
  if (key === "ArrowLeft") return (index - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

// Of the screen's copy and a saved answer, the one with the higher revision (the answer on a tie).
export function newer(copy: DictationSettings | null, answer: DictationSettings): DictationSettings {
  if (copy && copy.revision > answer.revision) return copy;
  return answer;
}
