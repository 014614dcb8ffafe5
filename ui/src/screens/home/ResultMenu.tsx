// The one-item menu of the last result, floating at the top level of the document under its trigger.
// It closes on Escape (giving the focus back to the trigger), Tab, a press outside, scrolling and
// resizing.
import { createPortal } from "preact/compat";
import { useEffect, useRef } from "preact/hooks";
import { MENU_WIDTH } from "./rules";

export interface ResultMenuProps {
  position: { left: number; top: number };
  trigger: HTMLElement | null;
  label: string;
  onChoose: () => void;
  onClose: () => void;
}

export function ResultMenu({ position, trigger, label, onChoose, onClose }: ResultMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const pressed = (event: Event) => {
      const target = event.target as Node | null;
      if (menu.current?.contains(target) || trigger?.contains(target)) return;
      close.current();
    };
    const dismiss = () => close.current();
    document.addEventListener("pointerdown", pressed, true);
    window.addEventListener("scroll", dismiss, true);
    window.addEventListener("resize", dismiss);
    return () => {
      document.removeEventListener("pointerdown", pressed, true);
      window.removeEventListener("scroll", dismiss, true);
      window.removeEventListener("resize", dismiss);
    };
  }, [trigger]);

  const keyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close.current();
      trigger?.focus();
    } else if (event.key === "Tab") {
      close.current();
    }
  };

  return createPortal(
    <div
      ref={menu}
      class="result-menu"
      role="menu"
      style={{ left: `${position.left}px`, top: `${position.top}px`, width: `${MENU_WIDTH}px` }}
      onKeyDown={keyDown}
    >
      <button type="button" role="menuitem" class="result-menu-item" onClick={onChoose}>
        {label}
      </button>
    </div>,
    document.body,
  );
}
