// The Account page: profile and sign-in, subscription with the WeChat Pay order, and data privacy.
// All account work happens in the back end; the page sends actions and re-reads the account view.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { type AccountAvailability, accountMessage } from "../../messages";
import { Button, PageHeader } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { Icon } from "../../shared/Icon";
import { isEnglish, textsFor } from "../../texts/index";
import { AccountPrivacy } from "./AccountPrivacy";
import { PaymentDialog } from "./PaymentDialog";
import {
  type AccountDetails,
  acceptedAvatar,
  type BillingCycle,
  type Catalog,
  cancellableOrder,
  formatDateTime,
  pollCall,
  quoteOffered,
  readCatalog,
  sameOrder,
} from "./rules";
import { AccountRunner, type ActionCommand } from "./runner";
import { SubscriptionTab } from "./SubscriptionTab";
import "./account.css";

export const POLL_INTERVAL_MS = 2000;

export interface AccountWindowProps {
  appleLogin: boolean;
  billing: boolean;
  signedIn: boolean;
  availability?: AccountAvailability;
  onRecheck: () => void;
  recoveryIssue: string;
  recoveryRevision: number;
  uiLanguage: string;
}

type Tab = "account" | "subscription" | "privacy";

export function AccountWindow(props: AccountWindowProps) {
  const english = isEnglish(props.uiLanguage);
  const texts = textsFor(english).accountScreen;
  const availability = props.availability;
  const available = !availability || availability.kind === "available";

  const [view, setView] = useState<AccountDetails | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [tab, setTab] = useState<Tab>("account");
  const [signOut, setSignOut] = useState<"current" | "all" | null>(null);
  const [cancelOrder, setCancelOrder] = useState<AccountDetails | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [cancelError, setCancelError] = useState("");
  const [avatar, setAvatar] = useState<string | null>(null);
  const [avatarFailed, setAvatarFailed] = useState(false);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [catalogFailed, setCatalogFailed] = useState(false);
  const [catalogReload, setCatalogReload] = useState(0);
  const [cycle, setCycle] = useState<BillingCycle>("MONTHLY");
  const [refreshedAt, setRefreshedAt] = useState(-1);

  const shown = useRef(true);
  const loaded = useRef(false);
  const latest = useRef(props);
  latest.current = props;
  const [runner] = useState(
    () =>
      new AccountRunner({
        shown: () => shown.current,
        available: () => {
          const kind = latest.current.availability?.kind;
          return kind === undefined || kind === "available";
        },
        apply: setView,
        setError,
        setBusy,
        refreshed: () => setRefreshedAt(latest.current.recoveryRevision),
      }),
  );

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      runner.leave();
    };
  }, [runner]);

  useEffect(() => {
    void runner.read();
  }, [runner, props.signedIn, props.recoveryRevision]);

  const viewSignedIn = view?.authState === "signedIn";
  const signedIn = viewSignedIn && props.signedIn;

  // The order recovery and the prices, once per signed-in view.
  useEffect(() => {
    if (!viewSignedIn) {
      loaded.current = false;
      return;
    }
    if (loaded.current || !available || !props.billing || busy) return;
    loaded.current = true;
    void runner.run("account_payment", { action: "load", priceCode: null });
  }, [viewSignedIn, available, props.billing, busy, runner]);

  // The avatar follows the identity shown.
  useEffect(() => {
    setAvatar(null);
    setAvatarFailed(false);
    if (view?.authState !== "signedIn") return;
    let current = true;
    invoke("get_account_avatar").then(
      (answer) => {
        if (current) setAvatar(acceptedAvatar(answer));
      },
      () => {
        if (current) setAvatar(null);
      },
    );
    return () => {
      current = false;
    };
  }, [view?.authState, view?.accountId, view?.displayName, view?.avatarDataUrl]);

  useEffect(() => {
    if (!available) return;
    let current = true;
    setCatalogFailed(false);
    invoke("get_membership_catalog").then(
      (answer) => {
        if (!current) return;
        const read = readCatalog(answer);
        setCatalog(read);
        setCatalogFailed(read === null);
      },
      () => {
        if (current) setCatalogFailed(true);
      },
    );
    return () => {
      current = false;
    };
  }, [available, catalogReload]);

  const cancelOpen = cancelOrder !== null && signedIn && props.billing && sameOrder(cancelOrder, view);
  useEffect(() => {
    if (cancelOrder && !cancelOpen && !cancelling) setCancelOrder(null);
  }, [cancelOrder, cancelOpen, cancelling]);

  // Polling while a sign-in, a restore or an unpaid QR order is under way; restarts with every view.
  const poll = pollCall({ view, available, billing: props.billing, cancelDialogOpen: cancelOrder !== null });
  const polling = poll !== null;
  useEffect(() => {
    if (!polling) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      const call = pollCall({
        view,
        available,
        billing: latest.current.billing,
        cancelDialogOpen: cancelOrder !== null,
      });
      if (call) await runner.poll(call);
      if (!stopped) timer = setTimeout(tick, POLL_INTERVAL_MS);
    };
    timer = setTimeout(tick, POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [polling, view, available, cancelOrder, runner]);

  const act = (command: ActionCommand, action?: string, priceCode: string | null = null) =>
    runner.run(command, action === undefined ? undefined : { action, priceCode });
  const pay = (action: string, priceCode: string | null = null) => act("account_payment", action, priceCode);

  const choosePlan = (action: "quote" | "create", priceCode: string | null) => {
    if (!signedIn) {
      setTab("account");
      return;
    }
    void pay(action, action === "create" ? priceCode : null);
  };

  const openCancel = () => {
    if (!cancellableOrder(view) || !available || !props.billing || runner.actionRunning) return;
    setError("");
    setCancelError("");
    setCancelOrder(view);
  };

  const confirmCancel = async () => {
    if (!cancelOrder || cancelling) return;
    setCancelling(true);
    setCancelError("");
    try {
      const outcome = await runner.run("account_payment", { action: "cancel", priceCode: null }, cancelOrder);
      if (!outcome) return;
      if (!sameOrder(cancelOrder, outcome.view)) setCancelOrder(null);
      else setCancelError(outcome.view.payment?.errorCode || "PAYMENT_CANCELLATION_UNCONFIRMED");
    } finally {
      setCancelling(false);
    }
  };

  const confirmSignOut = async () => {
    const which = signOut;
    if (!which) return;
    await act(which === "current" ? "logout_account" : "logout_all");
    setSignOut(null);
  };

  const showRecoveryIssue =
    props.recoveryIssue !== "" && refreshedAt !== props.recoveryRevision && props.recoveryIssue !== view?.errorCode;
  const paymentOpen = cancelOrder === null && (Boolean(view?.payment?.qrDataUrl) || quoteOffered(view));

  const tabs: [Tab, string][] = [
    ["account", texts.tabAccount],
    ["subscription", texts.tabSubscription],
    ["privacy", texts.tabPrivacy],
  ];

  return (
    <div class="account-window">
      <PageHeader title={texts.title} />
      <div class="account-tabs" role="tablist" aria-label={texts.tabs}>
        {tabs.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            class={tab === id ? "account-tab active" : "account-tab"}
            aria-selected={tab === id}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {!available && availability && (
        <div class={`account-service-feedback state-${availability.kind}`} role="status">
          <div>
            <strong>{availability.title}</strong>
            <p>{availability.detail}</p>
          </div>
          <Button disabled={availability.kind === "checking"} onClick={() => props.onRecheck()}>
            {texts.checkAgain}
          </Button>
        </div>
      )}
      {showRecoveryIssue && (
        <p class="alert" role="alert">
          {texts.recoveryIssue}
        </p>
      )}
      {error && (
        <p class="alert" role="alert">
          {accountMessage(error, english)}
        </p>
      )}
      {tab === "account" && (
        <AccountTab
          view={view}
          english={english}
          available={available}
          busy={busy}
          appleLogin={props.appleLogin}
          error={error}
          recoveryIssue={showRecoveryIssue}
          avatar={avatarFailed ? null : avatar}
          onAvatarFailed={() => setAvatarFailed(true)}
          onAction={(command) => void act(command)}
          onCancelSignIn={() => void runner.cancelSignIn()}
          onSignOut={setSignOut}
        />
      )}
      {tab === "subscription" && (
        <SubscriptionTab
          view={view}
          signedIn={signedIn}
          english={english}
          available={available}
          busy={busy}
          billing={props.billing}
          catalog={catalog}
          catalogFailed={catalogFailed}
          cycle={cycle}
          onCycle={setCycle}
          onRetryCatalog={() => setCatalogReload((count) => count + 1)}
          onChoose={choosePlan}
          onPay={(action) => void pay(action)}
          onRefresh={() => void act("refresh_account")}
          onCancelOrder={openCancel}
          onSignIn={() => setTab("account")}
        />
      )}
      {tab === "privacy" && <AccountPrivacy english={english} />}

      <Dialog
        open={signOut !== null}
        title={signOut === "all" ? texts.signOutAll : texts.signOutDevice}
        onClose={() => {
          if (!busy) setSignOut(null);
        }}
        footer={
          <>
            <Button disabled={busy} onClick={() => setSignOut(null)}>
              {texts.cancel}
            </Button>
            <Button variant="danger" disabled={busy} onClick={() => void confirmSignOut()}>
              {texts.confirmSignOut}
            </Button>
          </>
        }
      >
        <p>{signOut === "all" ? texts.signOutAllText : texts.signOutDeviceText}</p>
      </Dialog>

      <PaymentDialog
        open={paymentOpen}
        view={view}
        english={english}
        disabled={busy || !available}
        onPay={(action) => void pay(action)}
        onCancelOrder={openCancel}
        onClose={() => void pay("close")}
      />

      <Dialog
        open={cancelOrder !== null}
        title={texts.cancelTitle}
        className="account-cancel-dialog"
        onClose={() => {
          if (!cancelling) setCancelOrder(null);
        }}
        footer={
          <>
            <Button disabled={cancelling} onClick={() => setCancelOrder(null)}>
              {texts.keepOrder}
            </Button>
            <Button variant="danger" disabled={cancelling} onClick={() => void confirmCancel()}>
              {cancelling ? texts.cancellingButton : texts.confirmCancel}
            </Button>
          </>
        }
      >
        <p>{texts.cancelText}</p>
        {cancelling && <p role="status">{texts.cancelling}</p>}
        {(error || cancelError) && (
          <p class="alert" role="alert">
            {accountMessage(cancelError || error, english)}
          </p>
        )}
      </Dialog>
    </div>
  );
}

interface AccountTabProps {
  view: AccountDetails | null;
  english: boolean;
  available: boolean;
  busy: boolean;
  appleLogin: boolean;
  error: string;
  recoveryIssue: boolean;
  avatar: string | null;
  onAvatarFailed: () => void;
  onAction: (command: ActionCommand) => void;
  onCancelSignIn: () => void;
  onSignOut: (which: "current" | "all") => void;
}

function AccountTab(props: AccountTabProps) {
  const { view, english } = props;
  const texts = textsFor(english).accountScreen;
  if (!view) return <p role="status">{texts.reading}</p>;
  const viewError = view.errorCode ? (
    <p class="alert" role="alert">
      {accountMessage(view.errorCode, english)}
    </p>
  ) : null;

  if (view.authState === "signedIn") {
    return (
      <section class="account-profile-card">
        <div class="account-profile">
          {props.avatar ? (
            <img class="account-avatar" src={props.avatar} alt={texts.avatarAlt} onError={props.onAvatarFailed} />
          ) : (
            <span class="account-avatar account-avatar-icon">
              <Icon name="account" size={28} />
            </span>
          )}
          <div class="account-profile-text">
            <strong>{view.displayName || texts.signedInFallback}</strong>
            <span>{texts.accountKind}</span>
          </div>
        </div>
        <div class="account-actions">
          <Button disabled={props.busy} onClick={() => props.onSignOut("current")}>
            {texts.signOutDevice}
          </Button>
          <Button variant="danger" disabled={props.busy} onClick={() => props.onSignOut("all")}>
            {texts.signOutAll}
          </Button>
        </div>
        {viewError}
      </section>
    );
  }

  const restoring = view.authState === "restoring" || view.authState === "refreshing";
  const running = view.loginState === "creating" || view.loginState === "pending";
  const startDisabled = !props.available || props.busy || restoring || running;
  return (
    <section class="account-signin-card">
      <h2>{texts.signInHeading}</h2>
      {restoring && <p role="status">{texts.restoring}</p>}
      <div class="account-actions">
        <Button variant="primary" disabled={startDisabled} onClick={() => props.onAction("start_wechat_login")}>
          {texts.wechat}
        </Button>
        {props.appleLogin && (
          <Button disabled={startDisabled} onClick={() => props.onAction("start_apple_login")}>
            {texts.apple}
          </Button>
        )}
        {(view.authState === "authFailed" || props.recoveryIssue) && (
          <Button onClick={() => props.onAction("refresh_account")}>{texts.retryRestore}</Button>
        )}
        {(props.busy || running) && <Button onClick={props.onCancelSignIn}>{texts.cancelSignIn}</Button>}
        {props.error === "WECHAT_LOGIN_PRESENTATION_FAILED" && (
          <Button variant="ghost" onClick={() => props.onAction("open_wechat_login_browser")}>
            {texts.continueInBrowser}
          </Button>
        )}
      </div>
      {view.loginState === "pending" && (
        <p role="status">
          {view.loginProvider === "apple" ? texts.pendingApple : texts.pendingWechat}
          {view.loginExpiresAt && ` ${texts.expiresAt} ${formatDateTime(view.loginExpiresAt, english)}`}
        </p>
      )}
      {view.loginState === "cancelled" && <p role="status">{texts.signInCancelled}</p>}
      {viewError}
      {view.errorCode === "ACCOUNT_KEYCHAIN_DELETE_FAILED" && (
        <Button onClick={() => props.onAction("logout_account")}>{texts.retryClearCredentials}</Button>
      )}
    </section>
  );
}
