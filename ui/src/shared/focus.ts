// Which elements of a container take the keyboard focus, and which dialog is on top.

const CANDIDATES = "button, input, select, textarea, a[href], [tabindex]";

export function focusableIn(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(CANDIDATES)).filter(
    (element) =>
      element.tabIndex >= 0 &&
      !(element as HTMLButtonElement).disabled &&
      !element.hidden &&
      element.closest("[hidden], [inert]") === null,
  );
}

// The topmost dialog: the last element with the role "dialog" in the document.
export function topmostDialog(): Element | null {
  const dialogs = document.querySelectorAll('[role="dialog"]');
  return dialogs[dialogs.length - 1] ?? null;
}
