// A model menu: a trigger naming the chosen model, and a searchable list that saves the item chosen.
// A press outside the picker or Escape closes it.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Texts } from "../../texts/index";
import { type ModelItem, matchingItems } from "./rules";

export function ModelPicker({
  title,
  items,
  selected,
  disabled,
  texts,
  onChoose,
}: {
  title: string;
  items: readonly ModelItem[];
  selected: string;
  disabled: boolean;
  texts: Texts["models"];
  onChoose: (id: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    field.current?.focus();
    const outside = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", outside);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const current = items.find((item) => item.id === selected);
  const shown = matchingItems(items, search);
  return (
    <div class="model-picker" ref={root}>
      <button
        type="button"
        class="model-picker-trigger"
        aria-label={title}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => {
          setSearch("");
          setOpen(!open);
        }}
      >
        <span class="model-picker-value">{current?.name ?? selected}</span>
        <span class="model-picker-chevron" aria-hidden="true">
          ⌄
        </span>
      </button>
      {open && (
        <div class="model-picker-menu">
          <input
            ref={field}
            class="input model-picker-search"
            type="search"
            placeholder={texts.search}
            aria-label={texts.search}
            value={search}
            onInput={(event) => setSearch(event.currentTarget.value)}
          />
          <div class="model-picker-list" role="listbox" aria-label={title}>
            {shown.map((item) => (
              <button
                key={item.id}
                type="button"
                role="option"
                class="model-picker-item"
                aria-selected={item.id === selected}
                disabled={item.unavailable}
                onClick={() => {
                  setOpen(false);
                  if (item.id !== selected) onChoose(item.id);
                }}
              >
                <span class="model-picker-item-text">
                  <span class="model-picker-item-name">{item.name}</span>
                  <span class="model-picker-item-detail">{item.detail}</span>
                </span>
                <span class="model-picker-check" aria-hidden="true">
                  {item.id === selected ? "✓" : ""}
                </span>
              </button>
            ))}
            {shown.length === 0 && <p class="model-picker-empty">{texts.noMatch}</p>}
          </div>
        </div>
      )}
    </div>
  );
}
