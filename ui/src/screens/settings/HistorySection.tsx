// Whether history is saved, and clearing it. One operation at a time; the switch shows a new value
// only after the back end took it, and the clear dialog stays while its clearing runs.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { Button, SettingsRow, Toggle } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { textsFor } from "../../texts/index";

export function HistorySection({ english, locked, active }: { english: boolean; locked: boolean; active: boolean }) {
  const texts = textsFor(english).settings;
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<{ text: string; alert: boolean } | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogError, setDialogError] = useState("");
  const busy = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    invoke("get_history_enabled").then(
      (answer) => {
        if (live.current) setEnabled(answer === true);
      },
      () => {
        if (live.current) setMessage({ text: textsFor(english).settings.historyReadFailed, alert: true });
      },
    );
    return () => {
      live.current = false;
    };
  }, []);

  // Runs one operation; a second one while it runs does nothing.
  const exclusive = async (operation: () => Promise<void>) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    try {
      await operation();
    } finally {
      busy.current = false;
      if (live.current) setRunning(false);
    }
  };

  const toggle = (next: boolean) =>
    exclusive(async () => {
      setMessage(null);
      try {
        await invoke("set_history_enabled", { enabled: next });
        if (live.current) setEnabled(next);
      } catch {
        if (live.current) setMessage({ text: texts.historySaveFailed, alert: true });
      }
    });

  const clear = () =>
    exclusive(async () => {
      if (active) return;
      setDialogError("");
      try {
        await invoke("clear_local_entries", { kind: "history" });
        if (!live.current) return;
        setDialogOpen(false);
        setMessage({ text: texts.historyCleared, alert: false });
      } catch {
        if (live.current) setDialogError(texts.clearHistoryFailed);
      }
    });

  const unknown = enabled === null;
  return (
    <section class="settings-card">
      <h2 class="settings-section-title">{texts.history}</h2>
      <SettingsRow title={texts.saveHistory} description={texts.saveHistoryText}>
        <Toggle
          label={texts.saveHistory}
          checked={enabled === true}
          disabled={unknown || locked || running}
          onChange={(next) => void toggle(next)}
        />
      </SettingsRow>
      <SettingsRow title={texts.clearHistory} description={texts.clearHistoryText}>
        <Button
          variant="danger"
          disabled={unknown || locked || active}
          onClick={() => {
            setDialogError("");
            setDialogOpen(true);
          }}
        >
          {texts.clearHistory}
        </Button>
      </SettingsRow>
      {message && (
        <p class={message.alert ? "alert" : "settings-status"} role={message.alert ? "alert" : "status"}>
          {message.text}
        </p>
      )}
      <Dialog
        open={dialogOpen}
        title={texts.clearHistoryTitle}
        onClose={() => {
          if (!busy.current) setDialogOpen(false);
        }}
        footer={
          <>
            <Button disabled={running} onClick={() => setDialogOpen(false)}>
              {texts.cancel}
            </Button>
            <Button variant="danger" disabled={running || active} onClick={() => void clear()}>
              {texts.clearHistory}
            </Button>
          </>
        }
      >
        <p>{texts.clearHistoryBody}</p>
        {dialogError && (
          <p class="alert" role="alert">
            {dialogError}
          </p>
        )}
      </Dialog>
    </section>
  );
}
