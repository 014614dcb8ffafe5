// The sign-in gate: shown in place of every screen until the account is signed in. Starts, polls
// and cancels the back end's sign-in flows and hands every account view it receives to the shell.
import { useEffect, useRef, useState } from "preact/hooks";
import logo from "../../assets/quorvel-logo.png";
import { invoke } from "../../bridge";
import { messageFor } from "../../messages";
import type { AccountView } from "../../model";
import { Aside, Button } from "../../shared/controls";
import { Icon } from "../../shared/Icon";
import { textsFor } from "../../texts/index";
import { type GateInputs, type GateLocal, gateDisplay, pollCommand, pollingActive, signInRunning } from "./rules";
import "./login.css";

export const POLL_INTERVAL_MS = 2000;
const ACCOUNT_STATE_READ_FAILED = "ACCOUNT_STATE_READ_FAILED";

type StartCommand = "start_wechat_login" | "start_apple_login" | "open_wechat_login_browser";

export interface LoginPrerequisiteProps extends GateInputs {
  onIdentity: (view: AccountView) => void;
  onRetry: () => void;
}

function hasString(view: unknown, key: "authState" | "loginState"): view is AccountView {
  return typeof view === "object" && view !== null && typeof (view as Record<string, unknown>)[key] === "string";
}

export function LoginPrerequisite(props: LoginPrerequisiteProps) {
  const { view, english } = props;
  const [local, setLocal] = useState<GateLocal>({ provider: "wechat", opening: false, cancelling: false, failure: "" });
  const [generation, setGeneration] = useState(0);
  const generationRef = useRef(0);
  const busy = useRef(false);
  const cancellingRef = useRef(false);
  const mounted = useRef(true);
  const latest = useRef(props);
  latest.current = props;

  useEffect(
    () => () => {
      mounted.current = false;
      generationRef.current++;
    },
    [],
  );

  const update = (patch: Partial<GateLocal>) => setLocal((previous) => ({ ...previous, ...patch }));
  const raise = () => {
    generationRef.current++;
    setGeneration(generationRef.current);
    return generationRef.current;
  };
  const fail = (error: unknown) => update({ failure: messageFor(error, latest.current.english) });

  // After a start or a cancel the view needs both states as strings.
  const acceptStarted = (answer: unknown) => {
    if (!hasString(answer, "authState") || !hasString(answer, "loginState")) throw ACCOUNT_STATE_READ_FAILED;
    latest.current.onIdentity(answer);
  };

  const start = async (command: StartCommand) => {
    if (busy.current) return;
    busy.current = true;
    update({ provider: command === "start_apple_login" ? "apple" : "wechat", opening: true, failure: "" });
    const mine = raise();
    const live = () => mounted.current && mine === generationRef.current;
    try {
      await invoke(command);
      const answer = await invoke("get_account_state");
      if (live()) acceptStarted(answer);
    } catch (error) {
      if (live()) {
        fail(error);
        try {
          const answer = await invoke("get_account_state");
          if (live()) acceptStarted(answer);
        } catch {
          // the message above stands
        }
      }
    } finally {
      if (mine === generationRef.current) {
        busy.current = false;
        update({ opening: false });
      }
    }
  };

  const cancel = async () => {
    if (cancellingRef.current) return;
    const mine = raise();
    const live = () => mounted.current && mine === generationRef.current;
    busy.current = true;
    cancellingRef.current = true;
    update({ opening: false, cancelling: true, failure: "" });
    try {
      await invoke("cancel_wechat_login");
      const answer = await invoke("get_account_state");
      if (live()) acceptStarted(answer);
    } catch (error) {
      if (live()) fail(error);
    } finally {
      if (mine === generationRef.current) {
        busy.current = false;
        cancellingRef.current = false;
        update({ cancelling: false });
      }
    }
  };

  const active = pollingActive(props);
  const running = signInRunning(view);
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const command = pollCommand(latest.current.view);
    const tick = async () => {
      if (!busy.current) {
        const mine = generationRef.current;
        const live = () => !stopped && mounted.current && mine === generationRef.current;
        try {
          const answer = await invoke(command);
          if (live()) {
            if (!hasString(answer, "authState")) throw ACCOUNT_STATE_READ_FAILED;
            latest.current.onIdentity(answer);
          }
        } catch (error) {
          if (live()) fail(error);
        }
      }
      if (!stopped) timer = setTimeout(tick, POLL_INTERVAL_MS);
    };
    timer = setTimeout(tick, POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [active, props.availability.kind, running, view?.authState, view?.loginProvider, english, generation]);

  const texts = textsFor(english).gate;
  const display = gateDisplay(props, local);
  const cancelButton = (
    <Button onClick={() => void cancel()} disabled={local.cancelling}>
      {texts.cancel}
    </Button>
  );

  return (
    <div class="login-prerequisite split-page">
      <header class="login-prerequisite-header split-header">
        <img src={logo} alt={texts.logoAlt} width={32} height={32} />
      </header>
      <div class="login-prerequisite-body split-body">
        <section class="login-prerequisite-copy split-copy">
          <p class="eyebrow">{texts.eyebrow}</p>
          <h1>{display.heading}</h1>
          <p class="lead">{display.lead}</p>
          <div class="login-prerequisite-actions">
            {display.actions.kind === "restoring" && (
              <p class="login-prerequisite-status" role="status">
                {texts.restoring}
              </p>
            )}
            {display.actions.kind === "signingIn" && (
              <>
                <p class="login-prerequisite-status" role="status">
                  {display.actions.status}
                </p>
                {cancelButton}
              </>
            )}
            {display.actions.kind === "restore" && (
              <Button variant="primary" onClick={() => props.onRetry()}>
                {texts.retryRestore}
              </Button>
            )}
            {display.actions.kind === "signIn" && (
              <>
                <Button variant="primary" onClick={() => void start("start_wechat_login")}>
                  {texts.wechat}
                  <Icon name="chevron" size={16} />
                </Button>
                {display.actions.apple && (
                  <Button onClick={() => void start("start_apple_login")}>{texts.apple}</Button>
                )}
              </>
            )}
            {display.actions.kind === "unavailable" && (
              <>
                <p class="login-prerequisite-status" role="status">
                  {display.actions.title}
                </p>
                <Button onClick={() => props.onRetry()}>{texts.checkAgain}</Button>
              </>
            )}
            {display.extraCancel && cancelButton}
            {display.continueInBrowser && (
              <Button variant="ghost" disabled={local.opening} onClick={() => void start("open_wechat_login_browser")}>
                {texts.continueInBrowser}
              </Button>
            )}
          </div>
          {display.alert && (
            <p class="alert" role="alert">
              {display.alert}
            </p>
          )}
          {display.cancelledStatus && (
            <p class="login-prerequisite-status" role="status">
              {texts.cancelled}
            </p>
          )}
        </section>
        <Aside icon="keyboard" heading={texts.asideHeading} className="login-prerequisite-guidance">
          <p>{texts.asideText}</p>
          <p class="note">{texts.asideNote}</p>
        </Aside>
      </div>
    </div>
  );
}
