// One custom provider's form: name, protocol (speech only), address, model and a key field of its own.
// The key is typed, sent once with the save and cleared; it is never part of the form's values and a
// stored key is never read back. "Test" runs on the saved provider only.
import { useState } from "preact/hooks";
import { invoke } from "../../bridge";
import type { DictationSettings, ProviderKind } from "../../model";
import { Button, TextInput } from "../../shared/controls";
import { randomUuid } from "../../shared/uuid";
import type { Texts } from "../../texts/index";
import {
  formOf,
  initialForm,
  type ProviderForm,
  providerToSave,
  SPEECH_PROTOCOLS,
  type SpeechProtocol,
  savedProvider,
  testEnabled,
  withProtocol,
} from "./rules";

type TestLine = { ok: true; ms: number } | { ok: false } | null;

export function ProviderFormCard({
  kind,
  settings,
  disabled,
  texts,
  onSaving,
  onSaved,
  onFailure,
}: {
  kind: ProviderKind;
  settings: DictationSettings;
  // The Settings screen saves or has its capture open.
  disabled: boolean;
  texts: Texts["models"];
  onSaving: (saving: boolean) => void;
  onSaved: (document: DictationSettings) => void;
  // null clears the page error.
  onFailure: (error: unknown) => void;
}) {
  const [form, setForm] = useState<ProviderForm>(() => initialForm(settings, kind, randomUuid, texts));
  const [key, setKey] = useState("");
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testLine, setTestLine] = useState<TestLine>(null);

  const saved = savedProvider(settings, kind, form.id);
  const locked = disabled || saving || testing;
  const set = (change: Partial<ProviderForm>) => setForm((current) => ({ ...current, ...change }));
  const field = (name: string) => `provider-${kind}-${name}`;

  const save = async () => {
    if (locked) return;
    setSaving(true);
    onSaving(true);
    onFailure(null);
    setTestLine(null);
    try {
      const answer = await invoke("save_custom_provider", {
        kind,
        provider: providerToSave(form, saved),
        apiKey: key === "" ? null : key,
      });
      const stored = savedProvider(answer, kind, form.id);
      if (stored) setForm(formOf(stored));
      setKey("");
      onSaved(answer);
    } catch (error) {
      onFailure(error);
    } finally {
      setSaving(false);
      onSaving(false);
    }
  };

  const test = async () => {
    if (locked || !testEnabled(form, key, saved)) return;
    setTesting(true);
    setTestLine(null);
    try {
      const ms = await invoke("test_custom_provider", { kind, id: form.id });
      setTestLine({ ok: true, ms: typeof ms === "number" ? ms : 0 });
    } catch {
      setTestLine({ ok: false });
    } finally {
      setTesting(false);
    }
  };

  return (
    <form
      class="provider-form"
      aria-label={kind === "speech" ? texts.speechFormTitle : texts.textFormTitle}
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <h3>{kind === "speech" ? texts.speechFormTitle : texts.textFormTitle}</h3>
      <fieldset class="provider-fields" disabled={locked}>
        <label class="provider-field" for={field("name")}>
          <span>{texts.name}</span>
          <TextInput
            id={field("name")}
            required
            value={form.name}
            onInput={(event) => set({ name: event.currentTarget.value })}
          />
        </label>
        {kind === "speech" && (
          <label class="provider-field" for={field("protocol")}>
            <span>{texts.protocol}</span>
            <select
              id={field("protocol")}
              class="input"
              value={form.protocol}
              onChange={(event) =>
                setForm((current) => withProtocol(current, event.currentTarget.value as SpeechProtocol))
              }
            >
              {SPEECH_PROTOCOLS.map((protocol) => (
                <option key={protocol} value={protocol}>
                  {texts.protocols[protocol]}
                </option>
              ))}
            </select>
          </label>
        )}
        <label class="provider-field" for={field("url")}>
          <span>{texts.baseUrl}</span>
          <TextInput
            id={field("url")}
            required
            spellcheck={false}
            value={form.baseUrl}
            onInput={(event) => set({ baseUrl: event.currentTarget.value })}
          />
        </label>
        <label class="provider-field" for={field("model")}>
          <span>{texts.model}</span>
          <TextInput
            id={field("model")}
            required
            spellcheck={false}
            value={form.model}
            onInput={(event) => set({ model: event.currentTarget.value })}
          />
        </label>
        <label class="provider-field" for={field("key")}>
          <span>{texts.apiKey}</span>
          <TextInput
            id={field("key")}
            type="password"
            autocomplete="off"
            required={!form.hasApiKey}
            placeholder={form.hasApiKey ? texts.storedKey : undefined}
            value={key}
            onInput={(event) => setKey(event.currentTarget.value)}
          />
        </label>
      </fieldset>
      <div class="provider-actions">
        <Button title={texts.testHint} disabled={locked || !testEnabled(form, key, saved)} onClick={() => void test()}>
          {testing ? texts.testing : texts.test}
        </Button>
        <Button type="submit" variant="primary" disabled={locked}>
          {saving ? texts.saving : texts.confirm}
        </Button>
      </div>
      {testLine && (
        <p class={testLine.ok ? "provider-test ok" : "provider-test failed"} role="status">
          {testLine.ok ? texts.connected(testLine.ms) : texts.connectionFailed}
        </p>
      )}
    </form>
  );
}
