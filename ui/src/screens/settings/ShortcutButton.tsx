// A shortcut shown as a key cap; pressing it starts a capture of a new one.
import type { Ref } from "preact";
import type { ShortcutBinding } from "../../model";
import { shortcutLabel } from "../../shared/keys";

export function ShortcutButton({
  title,
  binding,
  english,
  disabled,
  onPress,
  buttonRef,
}: {
  title: string;
  binding: ShortcutBinding;
  english: boolean;
  disabled: boolean;
  onPress: () => void;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  const label = shortcutLabel(binding, english);
  return (
    <button
      ref={buttonRef}
      type="button"
      class="button secondary shortcut-button"
      aria-label={`${title}: ${label}`}
      disabled={disabled}
      onClick={onPress}
    >
      <kbd>{label}</kbd>
    </button>
  );
}
