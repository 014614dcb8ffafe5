// The Data privacy tab: which context sources text processing may read, and the two context
// permissions. Keeps its own copy of the settings; a newer revision always wins.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import type { DictationSettings } from "../../model";
import { Button, SettingsRow, Toggle } from "../../shared/controls";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { useBridgeEvent } from "../../shared/subscriptions";
import { textsFor } from "../../texts/index";

type Source = keyof DictationSettings["contextSources"];
const SOURCES: readonly Source[] = ["application", "selectedText", "screenOcr", "screenImage"];

interface ContextPermissions {
  accessibility: boolean;
  screenRecording: boolean;
}

function readPermissions(answer: unknown): ContextPermissions | null {
  if (typeof answer !== "object" || answer === null) return null;
  const { accessibility, screenRecording } = answer as Record<string, unknown>;
  if (typeof accessibility !== "boolean" || typeof screenRecording !== "boolean") return null;
  return { accessibility, screenRecording };
}

// The newer of two documents by revision; the incoming one on a tie.
export function newerSettings(current: DictationSettings | null, incoming: DictationSettings): DictationSettings {
  if (current && current.revision > incoming.revision) return current;
  return { ...DEFAULT_SETTINGS, ...incoming };
}

export function AccountPrivacy({ english }: { english: boolean }) {
  const texts = textsFor(english).privacy;
  const [settings, setSettings] = useState<DictationSettings | null>(null);
  const [permissions, setPermissions] = useState<ContextPermissions | null>(null);
  const [failed, setFailed] = useState(false);
  const saving = useRef(false);
  const [, setSavingShown] = useState(false);
  const shown = useRef(true);

  const take = (incoming: DictationSettings) => setSettings((current) => newerSettings(current, incoming));

  const readSettings = async (keepError = false) => {
    try {
      const answer = await invoke("get_settings");
      if (!shown.current) return;
      take(answer);
      if (!keepError) setFailed(false);
    } catch {
      if (shown.current) setFailed(true);
    }
  };
  const readContextPermissions = async () => {
    try {
      const answer = readPermissions(await invoke("get_context_permissions"));
      if (shown.current) setPermissions(answer);
    } catch {
      if (shown.current) setPermissions(null);
    }
  };

  useEffect(() => {
    shown.current = true;
    void readSettings();
    void readContextPermissions();
    const onFocus = () => void readContextPermissions();
    window.addEventListener("focus", onFocus);
    return () => {
      shown.current = false;
      window.removeEventListener("focus", onFocus);
    };
  }, []);

  useBridgeEvent("quorvel://settings-changed", (event) => {
    if (event.payload && typeof event.payload === "object") take(event.payload);
  });

  const save = async (change: (document: DictationSettings) => DictationSettings) => {
    if (!settings || saving.current) return;
    saving.current = true;
    setSavingShown(true);
    try {
      const saved = await invoke("update_settings", { settings: change(settings) });
      if (shown.current) {
        take(saved);
        setFailed(false);
      }
    } catch (error) {
      if (shown.current) {
        setFailed(true);
        if (typeof error === "string" && error.includes("SETTINGS_CHANGED")) await readSettings(true);
      }
    } finally {
      saving.current = false;
      if (shown.current) setSavingShown(false);
    }
  };

  const request = async (source: "accessibility" | "screenRecording") => {
    try {
      const answer = readPermissions(await invoke("request_context_permission", { source }));
      if (shown.current && answer) setPermissions(answer);
    } catch {
      // the permissions shown stay as they were
    }
  };

  const retry = async () => {
    await readSettings();
    await readContextPermissions();
  };

  if (!settings) {
    return (
      <section class="account-privacy">
        {failed && <PrivacyError english={english} onRetry={() => void retry()} />}
        <p role="status">{texts.loading}</p>
      </section>
    );
  }

  const migrationError = Boolean(settings.contextMigrationError);
  const locked = migrationError;
  const missing = permissions !== null && (!permissions.accessibility || !permissions.screenRecording);
  return (
    <section class="account-privacy">
      {(failed || migrationError) && <PrivacyError english={english} onRetry={() => void retry()} />}
      <SettingsRow title={texts.contextTitle} description={texts.contextText}>
        <Toggle
          label={texts.contextTitle}
          checked={settings.contextAwarenessEnabled}
          disabled={locked}
          onChange={(next) => void save((document) => ({ ...document, contextAwarenessEnabled: next }))}
        />
      </SettingsRow>
      {SOURCES.map((source) => (
        <SettingsRow key={source} title={texts.sources[source].title} description={texts.sources[source].text}>
          <Toggle
            label={texts.sources[source].title}
            checked={settings.contextSources[source] === true}
            disabled={locked}
            onChange={(next) =>
              void save((document) => ({
                ...document,
                contextSources: { ...document.contextSources, [source]: next },
              }))
            }
          />
        </SettingsRow>
      ))}
      {missing && permissions && (
        <div class="account-permissions">
          <p>{texts.missingPermissions}</p>
          <div class="account-actions">
            {!permissions.accessibility && (
              <Button onClick={() => void request("accessibility")}>{texts.allowAccessibility}</Button>
            )}
            {!permissions.screenRecording && (
              <Button onClick={() => void request("screenRecording")}>{texts.allowScreenRecording}</Button>
            )}
          </div>
        </div>
      )}
      <p class="account-note">{texts.note}</p>
    </section>
  );
}

function PrivacyError({ english, onRetry }: { english: boolean; onRetry: () => void }) {
  const texts = textsFor(english).privacy;
  return (
    <div class="account-inline-error">
      <p class="alert" role="alert">
        {texts.saveFailed}
      </p>
      <Button onClick={onRetry}>{texts.retry}</Button>
    </div>
  );
}
