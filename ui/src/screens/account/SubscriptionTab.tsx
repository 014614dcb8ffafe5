// The Account page's subscription tab: the current plan and usage, the plan cards, the current order.
import { accountMessage } from "../../messages";
import { Button } from "../../shared/controls";
import { textsFor } from "../../texts/index";
import {
  type AccountDetails,
  type BillingCycle,
  type Catalog,
  cancellableOrder,
  detailsStateText,
  formatDateTime,
  formatMinutes,
  formatRequests,
  type Meter,
  paymentStateText,
  planCards,
  planName,
} from "./rules";

interface SubscriptionTabProps {
  view: AccountDetails | null;
  signedIn: boolean;
  english: boolean;
  available: boolean;
  busy: boolean;
  billing: boolean;
  catalog: Catalog | null;
  catalogFailed: boolean;
  cycle: BillingCycle;
  onCycle: (cycle: BillingCycle) => void;
  onRetryCatalog: () => void;
  onChoose: (action: "quote" | "create", priceCode: string | null) => void;
  onPay: (action: string) => void;
  onRefresh: () => void;
  onCancelOrder: () => void;
  onSignIn: () => void;
}

function UsageMeter({
  label,
  meter,
  format,
  english,
}: {
  label: string;
  meter: Meter | null | undefined;
  format: (amount: number, english: boolean) => string;
  english: boolean;
}) {
  const texts = textsFor(english).accountScreen;
  const used = meter?.used ?? 0;
  const limit = meter?.limit;
  const share = typeof limit === "number" && limit > 0 ? Math.min(100, (used / limit) * 100) : 0;
  return (
    <div class="account-meter">
      <div class="account-meter-label">{label}</div>
      <div class="account-meter-bar" aria-hidden="true">
        <span style={{ width: `${share}%` }} />
      </div>
      <div class="account-meter-text">
        {texts.used} {format(used, english)} · {texts.limit}{" "}
        {limit === null || limit === undefined ? texts.unlimited : format(limit, english)}
        {meter?.remaining !== null && meter?.remaining !== undefined && (
          <>
            {" · "}
            {texts.remaining} {format(meter.remaining, english)}
          </>
        )}
      </div>
    </div>
  );
}

function period(start: string | null | undefined, end: string | null | undefined, english: boolean): string {
  return `${formatDateTime(start, english)} — ${formatDateTime(end, english)}`;
}

export function SubscriptionTab(props: SubscriptionTabProps) {
  const { view, english } = props;
  const texts = textsFor(english).accountScreen;
  if (!props.signedIn) {
    return (
      <section class="account-signin-card">
        <p>{texts.subscriptionSignedOut}</p>
        <Button variant="primary" onClick={props.onSignIn}>
          {texts.wechat}
        </Button>
      </section>
    );
  }
  const membership = view?.membership;
  const usage = view?.usage;
  const payment = view?.payment;
  const actionsDisabled = props.busy || !props.available;
  const cards = props.catalog
    ? planCards(
        props.catalog,
        {
          view,
          cycle: props.cycle,
          available: props.available,
          busy: props.busy,
          billing: props.billing,
          signedIn: props.signedIn,
        },
        english,
      )
    : [];
  const hiddenOrder = Boolean(payment?.plan) && !payment?.qrDataUrl;
  const state = payment?.state;

  return (
    <div class="account-subscription">
      <section class="account-membership-summary">
        <div class="account-section-head">
          <h2>{texts.currentPlan}</h2>
          <Button variant="ghost" disabled={actionsDisabled} onClick={props.onRefresh}>
            {texts.refreshMembership}
          </Button>
        </div>
        {view?.membershipState === "loaded" ? (
          <div class="account-plan-summary">
            <strong class="account-plan-name">{planName(membership?.plan)}</strong>
            <span>
              {texts.membershipPeriod}
              {period(membership?.periodStart, membership?.periodEnd, english)}
            </span>
            {membership?.paidThrough && (
              <span>
                {texts.paidThrough}
                {formatDateTime(membership.paidThrough, english)}
              </span>
            )}
          </div>
        ) : (
          <p role="status">{detailsStateText(view?.membershipState, texts.membership, english)}</p>
        )}
        {view?.usageState === "loaded" ? (
          <>
            <div class="account-meters">
              <UsageMeter
                label={texts.audioUsage}
                meter={usage?.usage?.managedAudioMs}
                format={formatMinutes}
                english={english}
              />
              <UsageMeter
                label={texts.textUsage}
                meter={usage?.usage?.managedTextRequests}
                format={formatRequests}
                english={english}
              />
            </div>
            <p class="account-note">
              {texts.usagePeriod}
              {period(usage?.periodStart, usage?.periodEnd, english)}
            </p>
          </>
        ) : (
          <p role="status">{detailsStateText(view?.usageState, texts.usage, english)}</p>
        )}
      </section>

      <section class="account-plans">
        <div class="account-section-head">
          <h2>{texts.choosePlan}</h2>
          <fieldset class="account-cycle" aria-label={texts.cycle}>
            {(["MONTHLY", "YEARLY"] as const).map((cycle) => (
              <button
                key={cycle}
                type="button"
                class={props.cycle === cycle ? "account-cycle-option active" : "account-cycle-option"}
                aria-pressed={props.cycle === cycle}
                onClick={() => props.onCycle(cycle)}
              >
                {cycle === "MONTHLY" ? texts.monthly : texts.yearly}
              </button>
            ))}
          </fieldset>
        </div>
        {props.catalogFailed ? (
          <div class="account-inline-error">
            <p class="alert" role="alert">
              {texts.catalogFailed}
            </p>
            <Button onClick={props.onRetryCatalog}>{texts.retry}</Button>
          </div>
        ) : !props.catalog ? (
          <p role="status">{texts.catalogLoading}</p>
        ) : (
          <div class="account-plan-grid">
            {cards.map((card) => (
              <article key={card.code} class="account-plan-card">
                <h3>{card.name}</h3>
                <p class="account-plan-price">{card.price}</p>
                <ul>
                  <li>{card.audio}</li>
                  <li>{card.text}</li>
                </ul>
                <Button
                  variant={card.primary ? "primary" : "secondary"}
                  disabled={card.disabled}
                  onClick={() => props.onChoose(card.action, card.priceCode)}
                >
                  {card.label}
                </Button>
                {card.unavailableChange && <p class="account-note">{texts.changeUnavailable}</p>}
              </article>
            ))}
          </div>
        )}
      </section>

      {hiddenOrder && (
        <section class="account-pending-order">
          <h2>
            {texts.currentOrder} · {planName(payment?.plan)}
          </h2>
          <p role="status">{paymentStateText(state, english)}</p>
          <div class="account-actions">
            {(state === "pendingHidden" || state === "unknown") && (
              <Button variant="primary" disabled={actionsDisabled} onClick={() => props.onPay("continue")}>
                {texts.continueOrder}
              </Button>
            )}
            <Button disabled={actionsDisabled} onClick={() => props.onPay("refresh")}>
              {texts.checkPayment}
            </Button>
            {cancellableOrder(view) && (
              <Button variant="danger" disabled={actionsDisabled || !props.billing} onClick={props.onCancelOrder}>
                {texts.cancelOrder}
              </Button>
            )}
          </div>
          {payment?.errorCode && (
            <p class="alert" role="alert">
              {accountMessage(payment.errorCode, english)}
            </p>
          )}
        </section>
      )}

      {props.billing && (
        <div class="account-actions">
          <Button variant="ghost" disabled={actionsDisabled} onClick={() => props.onPay("load")}>
            {texts.refreshPlans}
          </Button>
        </div>
      )}
    </div>
  );
}
