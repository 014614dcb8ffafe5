// The guide's input registration in the back end: entered once (callers meanwhile share the call),
// again on window focus while missing, forgotten when the main window closed, left when the guide goes.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { errorText } from "../../messages";
import { useBridgeEvent } from "../../shared/subscriptions";
import type { GuideInput } from "./rules";

export const ONBOARDING_INPUT_UNAVAILABLE = "ONBOARDING_INPUT_UNAVAILABLE";
const ONBOARDING_INPUT_STALE = "ONBOARDING_INPUT_STALE";

export interface GuideInputHandle {
  input: GuideInput | null;
  // The first entering runs.
  entering: boolean;
  // Enters unless entered; resolves with the input.
  enter(): Promise<GuideInput>;
  // Leaves the back end's input (when entered) and forgets it; the failure is passed on.
  leave(): Promise<void>;
  // Forgets the input without telling the back end (the back end let it go already).
  forget(): void;
}

async function enterInput(): Promise<GuideInput> {
  const answer = await invoke("enter_onboarding_input");
  if (typeof answer?.guideId !== "number" || !Number.isFinite(answer.guideId)) throw ONBOARDING_INPUT_UNAVAILABLE;
  const mode = answer.mode === "fn" || answer.mode === "dictation" ? answer.mode : null;
  return { guideId: answer.guideId, mode };
}

export function useGuideInput({
  authorized,
  onError,
}: {
  authorized: boolean;
  onError: (code: string) => void;
}): GuideInputHandle {
  const [input, setInput] = useState<GuideInput | null>(null);
  const [entering, setEntering] = useState(false);
  const current = useRef<GuideInput | null>(null);
  const running = useRef<Promise<GuideInput> | null>(null);
  const removed = useRef(false);
  const authorizedNow = useRef(authorized);
  authorizedNow.current = authorized;
  const reportError = useRef(onError);
  reportError.current = onError;

  const remember = (next: GuideInput | null) => {
    current.current = next;
    setInput(next);
  };

  const enter = (): Promise<GuideInput> => {
    if (current.current) return Promise.resolve(current.current);
    if (running.current) return running.current;
    const run = enterInput().then(
      (entered) => {
        running.current = null;
        if (removed.current) {
          // The guide went while entering: nobody holds this input.
          void invoke("leave_onboarding_input", { guideId: entered.guideId }).catch(() => {});
          return entered;
        }
        remember(entered);
        return entered;
      },
      (error: unknown) => {
        running.current = null;
        throw error;
      },
    );
    running.current = run;
    return run;
  };

  const leave = async () => {
    const entered = current.current;
    if (!entered) return;
    await invoke("leave_onboarding_input", { guideId: entered.guideId });
    remember(null);
  };

  // First shown: after the current task, and only if the guide is still there.
  useEffect(() => {
    removed.current = false;
    queueMicrotask(() => {
      if (removed.current || !authorizedNow.current) return;
      setEntering(true);
      enter()
        .catch(() => {
          if (!removed.current) reportError.current("SESSION_BUSY");
        })
        .finally(() => {
          if (!removed.current) setEntering(false);
        });
    });
    const retry = () => {
      if (!current.current && authorizedNow.current && !removed.current) void enter().catch(() => {});
    };
    const leaveNow = () => {
      const entered = current.current;
      current.current = null;
      if (entered) void invoke("leave_onboarding_input", { guideId: entered.guideId }).catch(() => {});
    };
    // A page that unloads (a reload, the error notice's restart) runs no clean-up of its own, and the
    // back end holds one guide input at a time: the next page could never enter its own.
    const unloading = () => {
      removed.current = true;
      leaveNow();
    };
    window.addEventListener("focus", retry);
    window.addEventListener("pagehide", unloading);
    return () => {
      removed.current = true;
      window.removeEventListener("focus", retry);
      window.removeEventListener("pagehide", unloading);
      leaveNow();
    };
  }, []);

  // Signed in again while shown.
  const wasAuthorized = useRef(authorized);
  useEffect(() => {
    const before = wasAuthorized.current;
    wasAuthorized.current = authorized;
    if (before || !authorized || current.current) return;
    enter().catch((error: unknown) => {
      if (!removed.current) reportError.current(errorText(error));
    });
  }, [authorized]);

  useBridgeEvent("quorvel://onboarding-input-closed", () => remember(null));
  useBridgeEvent("quorvel://onboarding-input-error", ({ payload }) => {
    const entered = current.current;
    if (!entered || payload?.guideId !== entered.guideId || payload.code === ONBOARDING_INPUT_STALE) return;
    reportError.current(String(payload.code));
  });

  return { input, entering, enter, leave, forget: () => remember(null) };
}
