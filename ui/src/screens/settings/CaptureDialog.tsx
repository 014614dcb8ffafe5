// The dialog of a running shortcut capture: the keys held so far, or where the capture is.
import { Button } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { shortcutLabel } from "../../shared/keys";
import { textsFor } from "../../texts/index";
import type { Capture } from "./capture";

export function CaptureDialog({
  capture,
  error,
  english,
  holdKey,
  onClose,
  onAgain,
}: {
  capture: Capture | null;
  error: string;
  english: boolean;
  holdKey: string;
  onClose: () => void;
  onAgain: () => void;
}) {
  const texts = textsFor(english).settings;
  const held = capture?.binding ? shortcutLabel(capture.binding, english) : "";
  const status = held
    ? held
    : capture?.phase === "preparing"
      ? texts.capturePreparing
      : capture?.phase === "error"
        ? ""
        : texts.captureWaiting;
  return (
    <Dialog
      open={capture !== null}
      title={texts.captureTitle}
      onClose={onClose}
      className="capture-dialog"
      footer={
        <>
          <Button onClick={onClose}>{texts.cancel}</Button>
          {capture?.phase === "error" && (
            <Button variant="primary" onClick={onAgain}>
              {texts.recordAgain}
            </Button>
          )}
        </>
      }
    >
      <div class="capture-body" data-phase={capture?.phase}>
        {status && (
          <p class={held ? "capture-keys" : "capture-status"} aria-live="polite">
            {held ? <kbd>{held}</kbd> : status}
          </p>
        )}
        {error && (
          <p class="alert" role="alert">
            {error}
          </p>
        )}
        <p class="capture-hint">{texts.captureHint}</p>
        <p class="capture-hint">{texts.captureSides(holdKey)}</p>
      </div>
    </Dialog>
  );
}
