// The Models tab of Settings: the speech and text pickers, the on-device package and the two custom
// provider forms. Model choices save through the host's save step; the forms save through their own
// command and hand the saved document to the host.
import { useEffect, useReducer, useState } from "preact/hooks";
import type { DictationSettings } from "../../model";
import { Button, SettingsRow } from "../../shared/controls";
import { textsFor } from "../../texts/index";
import { ModelPicker } from "./ModelPicker";
import type { ModelData } from "./modelData";
import { ProviderFormCard } from "./ProviderFormCard";
import { pickerItems, progressText } from "./rules";
import "./models.css";

export interface ModelsTabProps {
  settings: DictationSettings;
  english: boolean;
  data: ModelData;
  // A save runs or the shortcut capture is open: every control waits.
  disabled: boolean;
  // The host's save step for a change of the document; false when it was refused or failed (the host
  // shows its message).
  onSave: (change: Partial<DictationSettings>) => Promise<boolean>;
  // The document a provider save answered.
  onDocument: (settings: DictationSettings) => void;
  onSaving: (saving: boolean) => void;
  // A failed step's error for the page error (worded by the host); null clears it.
  onError: (error: unknown) => void;
}

// Redraws whenever the data changes, also for a change between the first drawing and the subscription.
function useModelData(data: ModelData): void {
  const [, redraw] = useReducer((count: number, _change: null) => count + 1, 0);
  useEffect(() => {
    const unsubscribe = data.subscribe(() => redraw(null));
    redraw(null);
    return unsubscribe;
  }, [data]);
}

export function ModelsTab({
  settings,
  english,
  data,
  disabled,
  onSave,
  onDocument,
  onSaving,
  onError,
}: ModelsTabProps) {
  useModelData(data);
  const texts = textsFor(english).models;
  const [customOpen, setCustomOpen] = useState(false);
  const status = data.status;

  const packageCommand = (run: () => Promise<void>) => {
    onError(null);
    run().catch((error: unknown) => onError(error));
  };

  let packageControl = null;
  if (status?.state === "ready") {
    packageControl = <span class="model-installed">{texts.localInstalled}</span>;
  } else if (status?.state === "downloading") {
    packageControl = (
      <>
        <span class="model-progress" role="status" aria-label={texts.downloadProgress}>
          {progressText(status)}
        </span>
        <Button disabled={disabled || data.commandBusy} onClick={() => packageCommand(() => data.cancelDownload())}>
          {texts.cancel}
        </Button>
      </>
    );
  } else {
    packageControl = (
      <Button
        disabled={disabled || data.commandBusy || status === null}
        onClick={() => packageCommand(() => data.download())}
      >
        {status?.state === "error" ? texts.retry : texts.download}
      </Button>
    );
  }

  return (
    <div class="models-tab">
      {data.catalogueFailed && (
        <div class="models-note" role="alert">
          <span>{texts.catalogUnavailable}</span>
          <Button disabled={disabled} onClick={() => void data.readCatalogue()}>
            {texts.retry}
          </Button>
        </div>
      )}
      <SettingsRow title={texts.speechTitle} description={texts.speechDescription}>
        <ModelPicker
          title={texts.speechTitle}
          items={pickerItems("speech", data.catalogue, status, settings, texts)}
          selected={settings.asrModel}
          disabled={disabled}
          texts={texts}
          onChoose={(id) => void onSave({ asrModel: id })}
        />
      </SettingsRow>
      <SettingsRow title={texts.localName} description={texts.localDescription}>
        {packageControl}
      </SettingsRow>
      {status?.error && (
        <p class="models-note" role="alert">
          {texts.localUnavailable}
        </p>
      )}
      <SettingsRow title={texts.textTitle} description={texts.textDescription}>
        <ModelPicker
          title={texts.textTitle}
          items={pickerItems("text", data.catalogue, status, settings, texts)}
          selected={settings.textModel}
          disabled={disabled}
          texts={texts}
          onChoose={(id) => void onSave({ textModel: id })}
        />
      </SettingsRow>
      <details class="models-custom" open={customOpen} onToggle={(event) => setCustomOpen(event.currentTarget.open)}>
        <summary>
          <span class="models-custom-title">{texts.customTitle}</span>
          <span class="models-custom-description">{texts.customDescription}</span>
        </summary>
        <div class="models-custom-forms">
          {(["speech", "text"] as const).map((kind) => (
            <ProviderFormCard
              key={kind}
              kind={kind}
              settings={settings}
              disabled={disabled}
              texts={texts}
              onSaving={onSaving}
              onSaved={onDocument}
              onFailure={onError}
            />
          ))}
        </div>
      </details>
    </div>
  );
}
