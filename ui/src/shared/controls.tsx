// The small controls every screen uses: buttons, inputs, the switch, rows, headers and empty states.
import type { ButtonHTMLAttributes, ComponentChildren, InputHTMLAttributes, TextareaHTMLAttributes } from "preact";
import { Icon, type IconName } from "./Icon";
import "./controls.css";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";

function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "class" | "className"> & {
  variant?: ButtonVariant;
  className?: string;
};

export function Button({ variant = "secondary", className, type = "button", children, ...rest }: ButtonProps) {
  return (
    <button type={type} class={classes("button", variant, className)} {...rest}>
      {children}
    </button>
  );
}

type InputProps = InputHTMLAttributes<HTMLInputElement> & { className?: string };

export function TextInput({ className, ...rest }: InputProps) {
  return <input {...rest} class={classes("input", className)} />;
}

type TextAreaProps = Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "class" | "className"> & { className?: string };

export function TextArea({ className, ...rest }: TextAreaProps) {
  return <textarea class={classes("input", "textarea", className)} {...rest} />;
}

export interface SelectOption {
  value: string;
  label: string;
}

interface SelectProps {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  label: string;
  disabled?: boolean;
  onFocus?: () => void;
  className?: string;
}

// A menu of options; calls onChange with the chosen option's value.
export function Select({ value, options, onChange, label, disabled = false, onFocus, className }: SelectProps) {
  return (
    <select
      class={classes("input", "select", className)}
      aria-label={label}
      disabled={disabled}
      onFocus={onFocus}
      value={value}
      onChange={(event) => onChange(event.currentTarget.value)}
    >
      {options.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

export function Toggle({
  checked,
  onChange,
  label,
  disabled = false,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      class={classes("toggle", checked && "on")}
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="toggle-thumb" />
    </button>
  );
}

export function SettingsRow({
  title,
  description,
  children,
}: {
  title: ComponentChildren;
  description?: ComponentChildren;
  children?: ComponentChildren;
}) {
  const hasDescription = description !== undefined && description !== null && description !== "";
  return (
    <div class={classes("settings-row", hasDescription ? "settings-row-with-description" : "settings-row-single-line")}>
      <div class="settings-row-text">
        <div class="settings-row-title">{title}</div>
        {hasDescription && <div class="settings-row-description">{description}</div>}
      </div>
      <div class="settings-row-control">{children}</div>
    </div>
  );
}

export function SidebarItem({
  active,
  icon,
  children,
  onClick,
}: {
  active: boolean;
  icon: IconName;
  children: ComponentChildren;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      class={classes("sidebar-item", active && "active")}
      aria-current={active ? "page" : undefined}
      onClick={onClick}
    >
      <Icon name={icon} />
      <span class="sidebar-item-label">{children}</span>
    </button>
  );
}

export function PageHeader({
  title,
  description,
  action,
}: {
  title: ComponentChildren;
  description?: ComponentChildren;
  action?: ComponentChildren;
}) {
  return (
    <header class="page-header">
      <div class="page-header-text">
        <h1>{title}</h1>
        {description && <p>{description}</p>}
      </div>
      {action && <div class="page-header-action">{action}</div>}
    </header>
  );
}

export function EmptyState({ text, action }: { text: ComponentChildren; action?: ComponentChildren }) {
  return (
    <div class="empty-state">
      <p>{text}</p>
      {action}
    </div>
  );
}

// The card beside the main column of the gate and the guide: an icon, a heading and its text.
export function Aside({
  icon,
  heading,
  className,
  children,
}: {
  icon: IconName;
  heading: ComponentChildren;
  className?: string;
  children?: ComponentChildren;
}) {
  return (
    <aside class={classes("split-aside", className)}>
      <span class="guidance-icon">
        <Icon name={icon} size={28} />
      </span>
      <h2>{heading}</h2>
      {children}
    </aside>
  );
}
