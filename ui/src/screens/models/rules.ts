// What the Models tab shows: the pickers' lists, the on-device package's progress, and the rules of
// the provider forms (new values, what a save sends, when "Test" may run). Pure functions.
import type { CatalogueModel, DictationSettings, LocalModelStatus, Provider, ProviderKind } from "../../model";
import type { Texts } from "../../texts/index";

export const LOCAL_MODEL_ID = "localZipformer";
export const TEXT_DISABLED_ID = "disabled";
export const CUSTOM_PREFIX = "custom:";
export const STATUS_POLL_MS = 500;

export interface ModelItem {
  id: string;
  name: string;
  detail: string;
  unavailable: boolean;
}

// Names of the ids the service is known to offer, for entries without a displayName and saved ids
// the catalogue no longer lists.
const KNOWN_NAMES: Readonly<Record<string, string>> = {
  "qwen3-asr-flash-realtime": "Qwen3-ASR-Flash",
  "fun-asr-realtime": "Fun-ASR",
  "qwen-audio-3.0-asr-flash-streaming": "Qwen-Audio 3.0 ASR Flash Streaming",
  "qwen3.7-flash": "Qwen3.7-Flash",
  "qwen3.8-flash": "Qwen3.8-Flash",
};

function knownName(id: string, texts: Texts["models"]): string | undefined {
  if (id === "managed-default") return texts.managedDefault;
  return Object.hasOwn(KNOWN_NAMES, id) ? KNOWN_NAMES[id] : undefined;
}

export const STATUS_UNAVAILABLE: LocalModelStatus = {
  state: "error",
  downloadedBytes: 0,
  totalBytes: null,
  error: "MODEL_STATUS_UNAVAILABLE",
};

const STATES = ["notInstalled", "downloading", "ready", "error"];

// An answer of get_local_model_status as the page uses it; anything unreadable counts as unavailable.
export function readStatus(answer: unknown): LocalModelStatus {
  if (typeof answer !== "object" || answer === null) return STATUS_UNAVAILABLE;
  const status = answer as Partial<LocalModelStatus>;
  if (typeof status.state !== "string" || !STATES.includes(status.state)) return STATUS_UNAVAILABLE;
  return {
    state: status.state,
    downloadedBytes: typeof status.downloadedBytes === "number" ? status.downloadedBytes : 0,
    totalBytes: typeof status.totalBytes === "number" ? status.totalBytes : null,
    error: typeof status.error === "string" && status.error !== "" ? status.error : null,
  };
}

// The catalogue entries of a get_asr_models answer; null when the answer is no list.
export function readCatalogue(answer: unknown): CatalogueModel[] | null {
  if (!Array.isArray(answer)) return null;
  return answer.filter(
    (entry): entry is CatalogueModel =>
      typeof entry === "object" && entry !== null && typeof entry.id === "string" && typeof entry.kind === "string",
  );
}

export function providersOf(settings: DictationSettings, kind: ProviderKind): Provider[] {
  const list = kind === "speech" ? settings.speechProviders : settings.textProviders;
  return Array.isArray(list) ? list : [];
}

export function selectedId(settings: DictationSettings, kind: ProviderKind): string {
  return kind === "speech" ? settings.asrModel : settings.textModel;
}

// A picker's items: the catalogue's models of its kind, the on-device model or "no AI text", the
// user's providers, and first of all a saved choice that none of these is, shown but not selectable.
export function pickerItems(
  kind: ProviderKind,
  catalogue: readonly CatalogueModel[] | null,
  status: LocalModelStatus | null,
  settings: DictationSettings,
  texts: Texts["models"],
): ModelItem[] {
  const items: ModelItem[] = (catalogue ?? [])
    .filter((entry) => entry.kind === kind)
    .map((entry) => ({
      id: entry.id,
      name: entry.displayName || knownName(entry.id, texts) || entry.id,
      detail: texts.managedDetail,
      unavailable: false,
    }));
  if (kind === "speech") {
    const ready = status?.state === "ready";
    items.push({
      id: LOCAL_MODEL_ID,
      name: texts.localName,
      detail: ready ? texts.localInstalled : texts.localNeedsDownload,
      unavailable: !ready,
    });
  } else {
    items.push({ id: TEXT_DISABLED_ID, name: texts.disabledName, detail: texts.disabledDetail, unavailable: false });
  }
  for (const provider of providersOf(settings, kind)) {
    items.push({ id: CUSTOM_PREFIX + provider.id, name: provider.name, detail: provider.model, unavailable: false });
  }
  const saved = selectedId(settings, kind);
  if (saved && !items.some((item) => item.id === saved)) {
    items.unshift({ id: saved, name: knownName(saved, texts) ?? saved, detail: texts.savedDetail, unavailable: true });
  }
  return items;
}

// The items whose name and detail contain the search text, both lower-cased.
export function matchingItems(items: readonly ModelItem[], search: string): ModelItem[] {
  const wanted = search.toLowerCase();
  return items.filter((item) => `${item.name} ${item.detail}`.toLowerCase().includes(wanted));
}

// "42%" when the size is known, else the MiB received so far ("3 MB").
export function progressText(status: LocalModelStatus): string {
  if (status.totalBytes !== null && status.totalBytes !== 0) {
    return `${Math.round((status.downloadedBytes / status.totalBytes) * 100)}%`;
  }
  return `${Math.round(status.downloadedBytes / 1024 / 1024)} MB`;
}

// The fields of a provider the form edits; the API key is never one of them.
export interface ProviderForm {
  id: string;
  name: string;
  baseUrl: string;
  model: string;
  timeoutSeconds: number;
  protocol: string;
  hasApiKey: boolean;
}

const FORM_FIELDS = ["id", "name", "baseUrl", "model", "timeoutSeconds", "protocol", "hasApiKey"] as const;

export const SPEECH_PROTOCOLS = ["dashscopeRealtime", "openAiTranscriptions", "openAiMultimodalChat"] as const;
export type SpeechProtocol = (typeof SPEECH_PROTOCOLS)[number];
export const TEXT_PROTOCOL = "openAiChat";

export function newForm(kind: ProviderKind, id: string, texts: Texts["models"]): ProviderForm {
  return kind === "speech"
    ? {
        id,
        name: texts.newSpeechName,
        baseUrl: "wss://",
        model: "",
        timeoutSeconds: 30,
        protocol: "dashscopeRealtime",
        hasApiKey: false,
      }
    : {
        id,
        name: texts.newTextName,
        baseUrl: "https://",
        model: "",
        timeoutSeconds: 12,
        protocol: TEXT_PROTOCOL,
        hasApiKey: false,
      };
}

export function formOf(provider: Provider): ProviderForm {
  return {
    id: provider.id,
    name: provider.name,
    baseUrl: provider.baseUrl,
    model: provider.model,
    timeoutSeconds: provider.timeoutSeconds,
    protocol: provider.protocol,
    hasApiKey: provider.hasApiKey === true,
  };
}

// The form a kind starts with: its first saved provider, else a new one.
export function initialForm(
  settings: DictationSettings,
  kind: ProviderKind,
  makeId: () => string,
  texts: Texts["models"],
): ProviderForm {
  const first = providersOf(settings, kind)[0];
  return first ? formOf(first) : newForm(kind, makeId(), texts);
}

// Choosing a protocol also sets the address scheme it speaks.
export function withProtocol(form: ProviderForm, protocol: SpeechProtocol): ProviderForm {
  return { ...form, protocol, baseUrl: protocol === "dashscopeRealtime" ? "wss://" : "https://" };
}

export function savedProvider(settings: DictationSettings, kind: ProviderKind, id: string): Provider | undefined {
  return providersOf(settings, kind).find((provider) => provider.id === id);
}

// What a save sends: the form's fields over the saved record, so that fields the form does not edit
// (the image settings) are kept.
export function providerToSave(form: ProviderForm, saved: Provider | undefined): Provider {
  return { ...saved, ...form };
}

// "Test" runs only on a saved provider that holds a key, unchanged since its save, with no new key typed.
export function testEnabled(form: ProviderForm, typedKey: string, saved: Provider | undefined): boolean {
  if (saved?.hasApiKey !== true || typedKey !== "") return false;
  const stored = formOf(saved);
  return FORM_FIELDS.every((field) => form[field] === stored[field]);
}
