// The General tab: shortcuts, microphone, languages and clean-up.
import { useEffect, useRef, useState } from "preact/hooks";
import type { DictationSettings } from "../../model";
import { Button, Select, SettingsRow, Toggle } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { shortcutLabel } from "../../shared/keys";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { textsFor } from "../../texts/index";
import type { Microphones } from "./polling";
import { bindingOf, type ShortcutTarget } from "./rules";
import { ShortcutButton } from "./ShortcutButton";

interface GeneralProps {
  settings: DictationSettings;
  english: boolean;
  locked: boolean;
  active: boolean;
  holdKey: string;
  microphones: Microphones;
  microphoneFallback: boolean;
  focusShortcut: boolean;
  onSave: (change: Partial<DictationSettings>) => Promise<boolean>;
  onCapture: (target: ShortcutTarget) => void;
}

function defaultLabel(target: ShortcutTarget, english: boolean): string {
  return shortcutLabel(bindingOf(DEFAULT_SETTINGS, target), english);
}

export function GeneralTab(props: GeneralProps) {
  const { settings, english, locked, active, holdKey, microphones, onSave, onCapture } = props;
  const texts = textsFor(english).settings;
  const textOff = settings.textModel === "disabled";
  const dictationButton = useRef<HTMLButtonElement>(null);
  const dictationRow = useRef<HTMLDivElement>(null);
  const [resetOpen, setResetOpen] = useState(false);

  useEffect(() => {
    if (!props.focusShortcut) return;
    dictationRow.current?.scrollIntoView?.({ block: "center" });
    dictationButton.current?.focus();
  }, [props.focusShortcut]);

  const shortcut = (target: ShortcutTarget, title: string, needsText: boolean, buttonRef?: typeof dictationButton) => (
    <ShortcutButton
      title={title}
      binding={bindingOf(settings, target)}
      english={english}
      disabled={locked || active || (needsText && textOff)}
      onPress={() => onCapture(target)}
      buttonRef={buttonRef}
    />
  );

  const savedId = settings.microphoneId;
  const listed = savedId === null || microphones.devices.some((device) => device.id === savedId);
  const microphoneOptions = [
    { value: "", label: texts.microphoneDefault },
    ...microphones.devices.map((device) => ({ value: device.id, label: device.name })),
    ...(listed || savedId === null ? [] : [{ value: savedId, label: texts.microphoneSaved }]),
  ];
  const microphoneNote = microphones.failed || !listed || props.microphoneFallback;

  const languageOptions = (first: { value: string; label: string }) => [
    first,
    { value: "zh-CN", label: texts.chinese },
    { value: "en-US", label: texts.english },
  ];

  const confirmReset = async () => {
    if (await onSave({ shortcuts: DEFAULT_SETTINGS.shortcuts.map((binding) => ({ ...binding })) })) {
      setResetOpen(false);
    }
  };

  return (
    <div class="settings-tab">
      {textOff && (
        <p class="settings-note" role="status">
          {texts.textModelDisabled}
        </p>
      )}
      {active && (
        <p class="settings-note" role="status">
          {texts.activeNote}
        </p>
      )}
      <section class="settings-card">
        <div ref={dictationRow}>
          <SettingsRow title={texts.dictationShortcut} description={texts.dictationShortcutText(holdKey)}>
            {shortcut("dictation", texts.dictationShortcut, false, dictationButton)}
          </SettingsRow>
        </div>
        <SettingsRow title={texts.microphone} description={texts.microphoneText}>
          <Select
            label={texts.microphone}
            value={savedId ?? ""}
            options={microphoneOptions}
            disabled={locked}
            onFocus={microphones.refresh}
            onChange={(value) => void onSave({ microphoneId: value === "" ? null : value })}
          />
        </SettingsRow>
        {microphoneNote && (
          <div class="settings-inline-note">
            <p>{texts.microphoneFallback}</p>
            <Button variant="ghost" disabled={locked} onClick={microphones.refresh}>
              {texts.refresh}
            </Button>
          </div>
        )}
        <SettingsRow
          title={texts.assistantShortcut}
          description={textOff ? texts.textModelFirst : texts.assistantShortcutText}
        >
          {shortcut("voiceAssistant", texts.assistantShortcut, true)}
        </SettingsRow>
        <SettingsRow
          title={texts.recognitionLanguage}
          description={settings.asrModel === "localZipformer" ? texts.recognitionLocal : texts.recognitionText}
        >
          <Select
            label={texts.recognitionLanguage}
            value={settings.recognitionLanguage}
            options={languageOptions({ value: "auto", label: texts.automatic })}
            disabled={locked}
            onChange={(value) => void onSave({ recognitionLanguage: value })}
          />
        </SettingsRow>
        <SettingsRow title={texts.outputLanguage} description={texts.outputLanguageText}>
          <Select
            label={texts.outputLanguage}
            value={settings.outputLanguage}
            options={languageOptions({ value: "keepOriginal", label: texts.keepOriginal })}
            disabled={locked || textOff}
            onChange={(value) => void onSave({ outputLanguage: value })}
          />
        </SettingsRow>
        <SettingsRow title={texts.smartCleanup} description={texts.smartCleanupText}>
          <Toggle
            label={texts.smartCleanup}
            checked={settings.cleanupLevel !== "none"}
            disabled={locked || textOff}
            onChange={(on) => void onSave({ cleanupLevel: on ? "light" : "none" })}
          />
        </SettingsRow>
      </section>

      <section class="settings-card">
        <h2 class="settings-section-title">{texts.selectedText}</h2>
        <SettingsRow title={texts.polish}>{shortcut("polish", texts.polish, true)}</SettingsRow>
        <SettingsRow title={texts.translate}>{shortcut("translate", texts.translate, true)}</SettingsRow>
        <SettingsRow title={texts.rewrite}>{shortcut("rewrite", texts.rewrite, true)}</SettingsRow>
        <SettingsRow title={texts.translationTarget}>
          <Select
            label={texts.translationTarget}
            value={settings.translationTarget}
            options={[
              { value: "autoOpposite", label: texts.autoOpposite },
              { value: "chinese", label: texts.chinese },
              { value: "english", label: texts.english },
            ]}
            disabled={locked || textOff}
            onChange={(value) => void onSave({ translationTarget: value })}
          />
        </SettingsRow>
        <SettingsRow title={texts.resetShortcuts} description={texts.resetShortcutsText}>
          <Button disabled={locked || active} onClick={() => setResetOpen(true)}>
            {texts.reset}
          </Button>
        </SettingsRow>
      </section>

      <Dialog
        open={resetOpen}
        title={texts.resetTitle}
        onClose={() => setResetOpen(false)}
        footer={
          <>
            <Button onClick={() => setResetOpen(false)}>{texts.cancel}</Button>
            <Button variant="primary" disabled={locked || active} onClick={() => void confirmReset()}>
              {texts.reset}
            </Button>
          </>
        }
      >
        <p>
          {texts.resetBody(
            defaultLabel("dictation", english),
            defaultLabel("voiceAssistant", english),
            ["polish", "translate", "rewrite"]
              .map((target) => defaultLabel(target as ShortcutTarget, english))
              .join(" / "),
            holdKey,
          )}
        </p>
      </Dialog>
    </div>
  );
}
