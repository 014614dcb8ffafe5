// The WeChat Pay dialog: an upgrade quote to confirm, or the order's QR code with its state.
import { useEffect, useState } from "preact/hooks";
import { accountMessage } from "../../messages";
import { Button } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { textsFor } from "../../texts/index";
import {
  type AccountDetails,
  cancellableOrder,
  formatDateTime,
  formatMoney,
  paymentStateText,
  planName,
  quoteOffered,
} from "./rules";

export const QR_SIZE = 224;

interface PaymentDialogProps {
  open: boolean;
  view: AccountDetails | null;
  english: boolean;
  disabled: boolean;
  onPay: (action: string) => void;
  onCancelOrder: () => void;
  onClose: () => void;
}

// Whether the quote's time has passed; re-evaluated when it does.
function useExpired(at: string | null | undefined): boolean {
  const [now, setNow] = useState(() => Date.now());
  const until = at ? new Date(at).getTime() : Number.NaN;
  useEffect(() => {
    if (Number.isNaN(until)) return;
    const wait = until - Date.now();
    if (wait <= 0) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.min(wait + 1, 2_147_483_647));
    return () => clearTimeout(timer);
  }, [until]);
  return !Number.isNaN(until) && until <= now;
}

export function PaymentDialog(props: PaymentDialogProps) {
  const { view, english } = props;
  const texts = textsFor(english).accountScreen;
  const payment = view?.payment;
  const quote = payment?.upgradeQuote;
  const quoteShown = quoteOffered(view ?? null);
  const quoteExpired = useExpired(quote?.quoteExpiresAt);
  const state = payment?.state;
  const currency = payment?.currency || "CNY";
  const money = (fen: number | null | undefined, code: string | null | undefined) =>
    typeof fen === "number" ? formatMoney(fen, code || "CNY") : "";

  return (
    <Dialog open={props.open} title={texts.paymentTitle} className="account-payment-dialog" onClose={props.onClose}>
      {quoteShown && quote && (
        <div class="account-quote">
          <p>
            {texts.upgradeTo} {planName(quote.toPlan)}
            {texts.credit} {money(quote.unusedSourceCreditFen, quote.currency)}
            {texts.amountDue} {money(quote.amountFen, quote.currency)}
            {texts.sentenceEnd}
          </p>
          <p class="account-note">
            {texts.quoteExpires}
            {formatDateTime(quote.quoteExpiresAt, english)}
            {texts.quoteEffect}
          </p>
          <Button variant="primary" disabled={props.disabled || quoteExpired} onClick={() => props.onPay("upgrade")}>
            {texts.confirmUpgrade}
          </Button>
        </div>
      )}
      {typeof payment?.amountFen === "number" && (
        <p class="account-order-line">
          {planName(payment.plan)} · {payment.billingCycle === "YEARLY" ? texts.yearly : texts.monthly}{" "}
          {formatMoney(payment.amountFen, currency)}
        </p>
      )}
      {payment?.qrDataUrl && (
        <img class="account-payment-qr" src={payment.qrDataUrl} alt={texts.qrAlt} width={QR_SIZE} height={QR_SIZE} />
      )}
      {payment?.expiresAt && (
        <p class="account-note">
          {texts.orderExpires}
          {formatDateTime(payment.expiresAt, english)}
        </p>
      )}
      <p role="status" class="account-payment-state">
        {paymentStateText(state, english)}
      </p>
      {payment?.errorCode && (
        <p class="alert" role="alert">
          {accountMessage(payment.errorCode, english)}
        </p>
      )}
      <div class="account-actions">
        {(state === "pendingHidden" || state === "unknown") && (
          <Button variant="primary" disabled={props.disabled} onClick={() => props.onPay("continue")}>
            {texts.continueOrder}
          </Button>
        )}
        {(state === "pending" ||
          state === "pendingHidden" ||
          state === "unknown" ||
          state === "expired" ||
          state === "reconciling") && (
          <Button disabled={props.disabled} onClick={() => props.onPay("refresh")}>
            {texts.checkPayment}
          </Button>
        )}
        {cancellableOrder(view ?? null) && (
          <Button variant="danger" disabled={props.disabled} onClick={props.onCancelOrder}>
            {texts.cancelOrder}
          </Button>
        )}
        {payment?.qrDataUrl && (
          <Button disabled={props.disabled} onClick={() => props.onPay("close")}>
            {texts.closeQr}
          </Button>
        )}
        <Button variant="ghost" disabled={props.disabled} onClick={() => props.onPay("load")}>
          {texts.refreshPlans}
        </Button>
      </div>
    </Dialog>
  );
}
