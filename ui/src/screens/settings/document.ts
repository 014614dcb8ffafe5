// The Settings screen's copy of the settings document: read on entry, followed through the back
// end's events, saved one change at a time. A failed save keeps the values the page had.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { settingsMessage } from "../../messages";
import type { DictationSettings } from "../../model";
import { useBridgeEvent } from "../../shared/subscriptions";
import { isEnglish } from "../../texts/index";
import { followed } from "./rules";

export interface SettingsDocument {
  settings: DictationSettings | null;
  loadFailed: boolean;
  saving: boolean;
  error: string;
  setError: (error: string) => void;
  // Lays the change over the document and saves it; false when refused or failed.
  save: (change: Partial<DictationSettings>) => Promise<boolean>;
  // Takes a document the back end saved by another way (a captured shortcut).
  take: (incoming: unknown) => void;
  english: () => boolean;
}

export function useSettingsDocument(
  shellEnglish: boolean,
  onLanguageChange: (language: string) => void,
  refused: () => boolean,
): SettingsDocument {
  const [settings, setSettings] = useState<DictationSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const current = useRef<DictationSettings | null>(null);
  const savingNow = useRef(false);
  const live = useRef(true);
  const fallbackEnglish = useRef(shellEnglish);
  fallbackEnglish.current = shellEnglish;
  const language = useRef(onLanguageChange);
  language.current = onLanguageChange;

  const english = () => (current.current ? isEnglish(current.current.uiLanguage) : fallbackEnglish.current);

  const follow = (incoming: unknown): void => {
    const next = followed(current.current, incoming);
    if (!next) return;
    current.current = next;
    setSettings(next);
  };

  const take = (incoming: unknown): void => {
    follow(incoming);
    if (current.current) language.current(current.current.uiLanguage);
  };

  useEffect(() => {
    live.current = true;
    invoke("get_dictation_settings").then(
      (answer) => {
        if (live.current) take(answer);
      },
      () => {
        if (live.current && !current.current) setLoadFailed(true);
      },
    );
    return () => {
      live.current = false;
    };
  }, []);

  useBridgeEvent("quorvel://settings-changed", ({ payload }) => follow(payload));
  useBridgeEvent("quorvel://settings-error", ({ payload }) => setError(settingsMessage(payload, english())));

  const save = async (change: Partial<DictationSettings>): Promise<boolean> => {
    const base = current.current;
    if (!base || savingNow.current || refused()) return false;
    savingNow.current = true;
    setSaving(true);
    setError("");
    const sent: DictationSettings = { ...base, ...change };
    try {
      const answer = await invoke("save_dictation_settings", { settings: sent });
      if (!live.current) return false;
      take(answer ? answer : sent);
      return true;
    } catch (failure) {
      if (live.current) setError(settingsMessage(failure, english()));
      return false;
    } finally {
      savingNow.current = false;
      if (live.current) setSaving(false);
    }
  };

  return { settings, loadFailed, saving, error, setError, save, take, english };
}
