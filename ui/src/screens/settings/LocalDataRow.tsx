// Clearing the local data through the shell, with its dialog and the line of its outcome. The
// dialog stays while the clearing runs.
import { useRef, useState } from "preact/hooks";
import { errorText } from "../../messages";
import type { ClearOutcome } from "../../model";
import { Button, SettingsRow } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { textsFor } from "../../texts/index";
import { clearResultLines } from "./rules";

export function LocalDataRow({
  english,
  locked,
  active,
  onClearData,
}: {
  english: boolean;
  locked: boolean;
  active: boolean;
  onClearData: () => Promise<ClearOutcome>;
}) {
  const texts = textsFor(english).settings;
  const [open, setOpen] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [result, setResult] = useState<ClearOutcome | null>(null);
  const [error, setError] = useState("");
  const running = useRef(false);

  const confirm = async () => {
    if (running.current || active) return;
    running.current = true;
    setClearing(true);
    setError("");
    try {
      const outcome = await onClearData();
      setResult(outcome ?? {});
      setOpen(false);
    } catch (failure) {
      setError(errorText(failure).includes("LOCAL_DATA_BUSY") ? texts.localDataBusy : texts.clearFailed);
    } finally {
      running.current = false;
      setClearing(false);
    }
  };

  return (
    <>
      <SettingsRow title={texts.localData} description={texts.localDataText}>
        <Button
          variant="danger"
          disabled={locked || active || clearing}
          onClick={() => {
            setResult(null);
            setError("");
            setOpen(true);
          }}
        >
          {clearing ? texts.clearing : texts.clearLocalData}
        </Button>
      </SettingsRow>
      {result &&
        clearResultLines(result, english).map((line) => (
          <p key={line.text} class={line.alert ? "alert" : "settings-status"} role={line.alert ? "alert" : "status"}>
            {line.text}
          </p>
        ))}
      <Dialog
        open={open}
        title={texts.clearDataTitle}
        onClose={() => {
          if (!running.current) setOpen(false);
        }}
        footer={
          <>
            <Button disabled={clearing} onClick={() => setOpen(false)}>
              {texts.cancel}
            </Button>
            <Button variant="danger" disabled={clearing || active} onClick={() => void confirm()}>
              {clearing ? texts.clearing : texts.confirmClear}
            </Button>
          </>
        }
      >
        <p>{texts.clearDataBody}</p>
        {error && (
          <p class="alert" role="alert">
            {error}
          </p>
        )}
      </Dialog>
    </>
  );
}
