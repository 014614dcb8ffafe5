// The page's default settings document; every settings answer is laid over it.
import type { DictationSettings, StyleCategory, StyleSelections } from "../model";

export const STYLE_CATEGORIES: readonly StyleCategory[] = ["personal", "work", "email", "other"];

// Every category on the built-in natural style of each language.
export function defaultStyleSelections(): StyleSelections {
  const of = (language: "zh" | "en") =>
    Object.fromEntries(
      STYLE_CATEGORIES.map((category) => [category, `style-${language}-${category}-natural`]),
    ) as Record<StyleCategory, string>;
  return { zhCn: of("zh"), enUs: of("en") };
}

export const DEFAULT_SETTINGS: DictationSettings = {
  contextAwarenessEnabled: true,
  contextSources: { application: true, selectedText: true, screenOcr: true, screenImage: false },
  contextMigrationVersion: 1,
  styleSelections: defaultStyleSelections(),
  appCategoryAssignments: [],
  styleMigrationVersion: 1,
  schemaVersion: 1,
  revision: 0,
  asrModel: "qwen3-asr-flash-realtime",
  recognitionLanguage: "auto",
  outputLanguage: "keepOriginal",
  microphoneId: null,
  cleanupLevel: "light",
  textModel: "qwen3.7-flash",
  speechProviders: [],
  textProviders: [],
  shortcuts: [
    { target: "dictation", keyCode: 49, modifiers: 4 },
    { target: "voiceAssistant", keyCode: 49, modifiers: 5 },
    { target: "polish", keyCode: 18, modifiers: 5 },
    { target: "translate", keyCode: 19, modifiers: 5 },
    { target: "rewrite", keyCode: 20, modifiers: 5 },
  ],
  translationTarget: "autoOpposite",
  uiLanguage: "zh-CN",
  autoCheckUpdates: true,
  showIdleAnchor: true,
  autoPaste: true,
  restoreClipboard: true,
  playStartSound: true,
  playStopSound: false,
  overlayPlacements: [],
};

// An answer laid over the defaults: every key of the answer wins, missing keys keep the default.
export function withDefaults(answer: unknown): DictationSettings {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return { ...DEFAULT_SETTINGS };
  return { ...DEFAULT_SETTINGS, ...(answer as Partial<DictationSettings>) };
}
