// The modal dialog. Only the topmost dialog reacts to keys and focus: Escape closes it, Tab stays
// inside, a focus that lands outside is pulled back, a press on the backdrop closes it, and the focus
// returns on close to where it was.
import { type ComponentChildren, createPortal } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { textsFor } from "../texts/index";
import { Button } from "./controls";
import { focusableIn, topmostDialog } from "./focus";
import "./dialog.css";

interface DialogProps {
  open: boolean;
  title: string;
  children?: ComponentChildren;
  onClose: () => void;
  footer?: ComponentChildren;
  className?: string;
}

export function Dialog(props: DialogProps) {
  if (!props.open) return null;
  return createPortal(<DialogPanel {...props} />, document.body);
}

function focusFirst(dialog: HTMLElement, last = false): void {
  const focusable = focusableIn(dialog);
  const target = last ? focusable[focusable.length - 1] : focusable[0];
  (target ?? dialog).focus();
}

function DialogPanel({ title, children, onClose, footer, className }: DialogProps) {
  const panel = useRef<HTMLElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const dialog = panel.current;
    if (!dialog) return;
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.contains(document.activeElement)) focusFirst(dialog);

    const onKey = (event: KeyboardEvent) => {
      if (topmostDialog() !== dialog) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        close.current();
        return;
      }
      if (event.key !== "Tab") return;
      const focusable = focusableIn(dialog);
      const active = document.activeElement;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      const outside = !dialog.contains(active);
      if (
        outside ||
        focusable.length === 0 ||
        (event.shiftKey && active === first) ||
        (!event.shiftKey && active === last)
      ) {
        event.preventDefault();
        focusFirst(dialog, event.shiftKey);
      }
    };
    const onFocusIn = (event: FocusEvent) => {
      if (topmostDialog() !== dialog) return;
      if (event.target instanceof Node && !dialog.contains(event.target)) focusFirst(dialog);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn, true);
      if (returnTo?.isConnected) returnTo.focus();
    };
  }, []);

  const closeLabel = textsFor(!document.documentElement.lang.startsWith("zh")).dialog.close;
  return (
    // biome-ignore lint/a11y/noStaticElementInteractions: a press on the backdrop closes; Escape and the close button are the keyboard's way
    <div
      class="dialog-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close.current();
      }}
    >
      <section
        ref={panel}
        class={className ? `dialog ${className}` : "dialog"}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
      >
        <header class="dialog-header">
          <h2>{title}</h2>
          <Button
            variant="ghost"
            className="icon-button dialog-close"
            aria-label={closeLabel}
            onClick={() => close.current()}
          >
            ×
          </Button>
        </header>
        <div class="dialog-body">{children}</div>
        {footer && <footer class="dialog-footer">{footer}</footer>}
      </section>
    </div>
  );
}
