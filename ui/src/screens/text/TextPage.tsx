// AI text: one text task at a time on a captured selection (or none), processed once on request,
// previewed, then copied or inserted back into its target on a second explicit choice.
import { useEffect, useReducer, useState } from "preact/hooks";
import { Button, PageHeader, TextArea } from "../../shared/controls";
import { isEnglish, textsFor } from "../../texts/index";
import { aiTextMessage, inputsLocked, PRESETS, processEnabled, readsCapture, sourceOf, type TextOrigin } from "./rules";
import { TextTask } from "./task";
import "./text.css";

export interface TextPageProps {
  origin: TextOrigin | null;
  // Signed in, a text model chosen, and the service or a custom text model available.
  cloudAvailable: boolean;
  uiLanguage: string;
}

export function TextPage({ origin, cloudAvailable, uiLanguage }: TextPageProps) {
  const english = isEnglish(uiLanguage);
  const texts = textsFor(english).aiText;
  const [task] = useState(() => new TextTask(origin));
  const [, redraw] = useReducer((count: number, _change: null) => count + 1, 0);

  useEffect(() => {
    const unsubscribe = task.subscribe(() => redraw(null));
    void task.enter();
    return () => {
      unsubscribe();
      task.leave();
    };
  }, [task]);

  const { view, instruction, loading, working, error, status } = task.state;
  const locked = inputsLocked(view, working);
  const result = view?.result ?? null;
  const source = sourceOf(view);

  return (
    <div class="text-page">
      <PageHeader title={texts.title} description={texts.description} />
      <p class="text-note">{texts.usage}</p>
      {!cloudAvailable && <p class="text-note text-warning">{texts.cloudUnavailable}</p>}
      {loading && (
        <p class="text-note" role="status">
          {texts.loading}
        </p>
      )}
      {error !== null && (
        <p class="alert" role="alert">
          {aiTextMessage(error, english)}
        </p>
      )}
      {status !== null && (
        <p class="text-status" role="status">
          {texts.status[status]}
        </p>
      )}

      {!loading && view === null && (
        <section class="text-block">
          <p>{texts.noView}</p>
          <div class="text-actions">
            <Button disabled={working} onClick={() => void task.start()}>
              {readsCapture(origin) ? texts.startFree : texts.reloadSource}
            </Button>
          </div>
        </section>
      )}

      {view !== null && (
        <section class="text-block">
          {source !== null ? (
            <div class="text-source">
              <h2>{texts.sourceHeading}</h2>
              <p class="text-content">{source}</p>
            </div>
          ) : (
            <p class="text-note">{texts.noSource}</p>
          )}
          {source !== null && (
            <fieldset class="text-presets" disabled={locked}>
              <legend>{texts.presetsLabel}</legend>
              {PRESETS.map((preset) => (
                <Button
                  key={preset.id}
                  aria-pressed={instruction === preset.instruction}
                  onClick={() => task.setInstruction(preset.instruction)}
                >
                  {texts.presets[preset.id]}
                </Button>
              ))}
            </fieldset>
          )}
          <div class="text-field">
            <label for="text-instruction">{texts.instruction}</label>
            <TextArea
              id="text-instruction"
              value={instruction}
              disabled={locked}
              onInput={(event) => task.setInstruction((event.target as HTMLTextAreaElement).value)}
            />
          </div>
          <div class="text-actions">
            <Button
              variant="primary"
              disabled={!processEnabled(view, instruction, working, cloudAvailable)}
              onClick={() => void task.process()}
            >
              {texts.process}
            </Button>
            <Button onClick={() => void task.cancel()}>{texts.cancel}</Button>
          </div>
        </section>
      )}

      {view !== null && result !== null && (
        <section class="text-block text-result">
          <h2>{texts.resultHeading}</h2>
          <p class="text-content">{result.text}</p>
          <div class="text-actions">
            <Button disabled={working} onClick={() => void task.copy()}>
              {texts.copy}
            </Button>
            {view.hasTarget && (
              <Button variant="primary" disabled={working} onClick={() => void task.insert()}>
                {result.kind === "EDIT" ? texts.replace : texts.insert}
              </Button>
            )}
          </div>
          {!view.hasTarget && <p class="text-note">{texts.noTargetHint}</p>}
        </section>
      )}
    </div>
  );
}
