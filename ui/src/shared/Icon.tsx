// Outline icons on a 24 by 24 grid, drawn in the current text colour and hidden from assistive technology.
import type { JSX } from "preact";

export type IconName =
  | "home"
  | "book"
  | "snippet"
  | "sparkle"
  | "history"
  | "settings"
  | "help"
  | "account"
  | "mic"
  | "keyboard"
  | "plus"
  | "search"
  | "trash"
  | "edit"
  | "chevron"
  | "check"
  | "shield"
  | "cloud"
  | "device"
  | "system"
  | "copy"
  | "folder"
  | "info"
  | "mail"
  | "briefcase"
  | "user"
  | "play"
  | "pause"
  | "more";

const DRAWINGS: Record<IconName, JSX.Element> = {
  home: <path d="M4 11 12 4l8 7M6 9.5V20h4.5v-5.5h3V20H18V9.5" />,
  book: <path d="M5 4.5h9.5A3.5 3.5 0 0 1 18 8v11.5H8.5A3.5 3.5 0 0 1 5 16Zm0 11.5a3 3 0 0 1 3-3h10M9 8h5" />,
  snippet: <path d="M8 7 3.5 12 8 17M16 7l4.5 5-4.5 5M13.5 5l-3 14" />,
  sparkle: <path d="M12 3.5 13.8 10 20.5 12l-6.7 2L12 20.5 10.2 14 3.5 12l6.7-2ZM18.5 3.5v3M17 5h3" />,
  history: <path d="M4.5 12a7.5 7.5 0 1 0 2.2-5.3M4.5 4.5v3.5H8M12 8v4.5l3 2" />,
  settings: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 3.5v2.2M12 18.3v2.2M3.5 12h2.2M18.3 12h2.2M6 6l1.6 1.6M16.4 16.4 18 18M6 18l1.6-1.6M16.4 7.6 18 6" />
    </>
  ),
  help: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M9.6 9.5a2.5 2.5 0 1 1 3.4 2.3c-.7.3-1 .8-1 1.5v.7M12 16.8v.2" />
    </>
  ),
  account: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <circle cx="12" cy="10" r="3" />
      <path d="M6.5 18.2a6.5 6.5 0 0 1 11 0" />
    </>
  ),
  mic: <path d="M12 3.5a3 3 0 0 1 3 3v5a3 3 0 0 1-6 0v-5a3 3 0 0 1 3-3ZM6 11a6 6 0 0 0 12 0M12 17v3.5M9 20.5h6" />,
  keyboard: (
    <path d="M4 6.5h16a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1ZM6.5 10h1M10 10h1M13.5 10h1M17 10h.5M6.5 13.5h1M8.5 14.5h7M17 13.5h.5" />
  ),
  plus: <path d="M12 5v14M5 12h14" />,
  search: (
    <>
      <circle cx="10.5" cy="10.5" r="6" />
      <path d="m15 15 5 5" />
    </>
  ),
  trash: <path d="M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10.5 10.5v6M13.5 10.5v6" />,
  edit: <path d="M14.5 5.5 18.5 9.5M4.5 19.5l1-4.5L15.8 4.7a1.4 1.4 0 0 1 2 0l1.5 1.5a1.4 1.4 0 0 1 0 2L9 18.5Z" />,
  chevron: <path d="m9.5 6 6 6-6 6" />,
  check: <path d="m5 12.5 4.5 4.5L19 7.5" />,
  shield: <path d="M12 3.5 19 6v5.5c0 4.3-2.9 7.7-7 9-4.1-1.3-7-4.7-7-9V6Z" />,
  cloud: <path d="M7.5 18.5a4 4 0 0 1-.6-8A5.5 5.5 0 0 1 17.5 9a4.8 4.8 0 0 1-.5 9.5Z" />,
  device: <path d="M4 5.5h16v10H4ZM9 19.5h6M12 15.5v4" />,
  system: (
    <>
      <rect x="3.5" y="4.5" width="17" height="15" rx="2" />
      <path d="M3.5 8.5h17M6.5 6.5h.5M9 6.5h.5" />
    </>
  ),
  copy: <path d="M9 9h10.5v10.5H9ZM15 9V4.5H4.5V15H9" />,
  folder: <path d="M3.5 6.5a1 1 0 0 1 1-1h5l2 2h8a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-15a1 1 0 0 1-1-1Z" />,
  info: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M12 11v5.5M12 7.7v.2" />
    </>
  ),
  mail: <path d="M4 6h16v12H4ZM4 7l8 6 8-6" />,
  briefcase: <path d="M4 8h16v11H4ZM9 8V5.5h6V8M4 13h16" />,
  user: (
    <>
      <circle cx="12" cy="8.5" r="3.5" />
      <path d="M5 20a7 7 0 0 1 14 0" />
    </>
  ),
  play: <path d="M8 5.5v13l10-6.5Z" />,
  pause: <path d="M8.5 5.5v13M15.5 5.5v13" />,
  more: <path d="M6 12h.5M12 12h.5M18 12h.5" />,
};

export function Icon({ name, size = 18 }: { name: IconName; size?: number }) {
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.7"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {DRAWINGS[name]}
    </svg>
  );
}
