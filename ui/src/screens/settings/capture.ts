// The capture of a new shortcut: one at a time, tied by a session id the page makes to the back
// end's events and answer. An answer or event of another session is ignored, so a late answer of a
// cancelled capture cannot end the one that replaced it.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { settingsMessage } from "../../messages";
import type { ShortcutBinding } from "../../model";
import { useBridgeEvent } from "../../shared/subscriptions";
import { randomUuid } from "../../shared/uuid";
import type { ShortcutTarget } from "./rules";

export type CapturePhase = "preparing" | "waiting" | "holding" | "error";

export interface Capture {
  sessionId: string;
  target: ShortcutTarget;
  binding: ShortcutBinding | null;
  phase: CapturePhase;
}

export interface ShortcutCapture {
  capture: Capture | null;
  error: string;
  running: () => boolean;
  start: (target: ShortcutTarget) => void;
  again: () => void;
  close: () => void;
}

function cancel(sessionId: string): void {
  invoke("cancel_shortcut_capture", { sessionId }).catch(() => {});
}

export function useShortcutCapture(
  allowed: () => boolean,
  onSaved: (settings: unknown) => void,
  english: () => boolean,
): ShortcutCapture {
  const [capture, setCapture] = useState<Capture | null>(null);
  const [error, setError] = useState("");
  const current = useRef<Capture | null>(null);
  const live = useRef(true);
  const saved = useRef(onSaved);
  saved.current = onSaved;

  const show = (next: Capture | null) => {
    current.current = next;
    setCapture(next);
  };

  const ended = (sessionId: string, code: unknown, settings: unknown) => {
    const running = current.current;
    if (!live.current || running?.sessionId !== sessionId) return;
    if (code !== null && code !== undefined && code !== "") {
      setError(settingsMessage(code, english()));
      show({ ...running, phase: "error" });
      return;
    }
    if (settings) saved.current(settings);
    show(null);
  };

  const begin = (target: ShortcutTarget) => {
    const sessionId = randomUuid();
    setError("");
    show({ sessionId, target, binding: null, phase: "preparing" });
    invoke("capture_shortcut", { sessionId, target }).then(
      (answer) => ended(sessionId, answer?.errorCode ?? null, answer?.settings ?? null),
      (failure: unknown) => ended(sessionId, failure ?? "HOTKEY_CAPTURE_FAILED", null),
    );
  };

  const start = (target: ShortcutTarget) => {
    if (current.current || !allowed()) return;
    begin(target);
  };

  const again = () => {
    const running = current.current;
    if (running?.phase !== "error" || !allowed()) return;
    begin(running.target);
  };

  const close = () => {
    const running = current.current;
    if (!running) return;
    show(null);
    setError("");
    cancel(running.sessionId);
  };

  useBridgeEvent("quorvel://shortcut-capture-ready", ({ payload }) => {
    const running = current.current;
    if (running?.sessionId === payload?.sessionId && running.phase === "preparing") {
      show({ ...running, phase: "waiting" });
    }
  });
  useBridgeEvent("quorvel://shortcut-capture-changed", ({ payload }) => {
    const running = current.current;
    if (running?.sessionId === payload?.sessionId && running.phase !== "error") {
      show({ ...running, binding: payload.binding ?? null, phase: "holding" });
    }
  });

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      const running = current.current;
      current.current = null;
      if (running) cancel(running.sessionId);
    };
  }, []);

  return { capture, error, running: () => current.current !== null, start, again, close };
}
