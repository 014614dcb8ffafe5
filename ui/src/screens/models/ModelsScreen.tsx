// The Models tab on a screen of its own: reads the settings document, follows its pushes by revision,
// saves model choices with the revision kept and shows a failed step's settings message. In the
// document's interface language. The Settings screen hosts ModelsTab the same way.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { settingsMessage } from "../../messages";
import type { DictationSettings } from "../../model";
import { PageHeader } from "../../shared/controls";
import { withDefaults } from "../../shared/settings";
import { useBridgeEvent } from "../../shared/subscriptions";
import { isEnglish, textsOf } from "../../texts/index";
import { ModelsTab } from "./ModelsTab";
import { ModelData } from "./modelData";

// Keeps the newer of two documents: an older answer or push never replaces a newer copy.
function newer(current: DictationSettings | null, next: DictationSettings): DictationSettings {
  return current && current.revision > next.revision ? current : next;
}

export function ModelsScreen() {
  const [settings, setSettings] = useState<DictationSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [data] = useState(() => new ModelData());

  useEffect(() => {
    let live = true;
    data.start();
    invoke("get_dictation_settings").then(
      (answer) => live && setSettings((current) => newer(current, withDefaults(answer))),
      () => live && setLoadFailed(true),
    );
    return () => {
      live = false;
      data.dispose();
    };
  }, [data]);

  useBridgeEvent("quorvel://settings-changed", (event) =>
    setSettings((current) => newer(current, withDefaults(event.payload))),
  );

  const english = isEnglish(settings?.uiLanguage);
  const texts = textsOf(settings?.uiLanguage).models;

  const save = async (change: Partial<DictationSettings>): Promise<boolean> => {
    if (!settings || saving) return false;
    setSaving(true);
    setError(null);
    const sent = { ...settings, ...change };
    try {
      const answer = await invoke("save_dictation_settings", { settings: sent });
      setSettings(answer ? withDefaults(answer) : sent);
      return true;
    } catch (failure) {
      setError(failure);
      return false;
    } finally {
      setSaving(false);
    }
  };

  return (
    <div class="models-screen">
      <PageHeader title={texts.settingsTitle} />
      <h2 class="models-section-title">{texts.sectionTitle}</h2>
      {error !== null && (
        <p class="alert" role="alert">
          {settingsMessage(error, english)}
        </p>
      )}
      {settings ? (
        <ModelsTab
          settings={settings}
          english={english}
          data={data}
          disabled={saving}
          onSave={save}
          onDocument={(document) => setSettings(withDefaults(document))}
          onSaving={setSaving}
          onError={setError}
        />
      ) : (
        <p class={loadFailed ? "alert" : "models-loading"} role={loadFailed ? "alert" : "status"}>
          {loadFailed ? texts.loadFailed : texts.loading}
        </p>
      )}
    </div>
  );
}
