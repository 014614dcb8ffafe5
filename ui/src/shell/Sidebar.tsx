// The sidebar: the logo, the five screens at the top and Settings, Help and Account at the bottom.
import logo from "../assets/quorvel-logo.png";
import type { PageId } from "../model";
import { SidebarItem } from "../shared/controls";
import type { IconName } from "../shared/Icon";
import { textsFor } from "../texts/index";

const TOP: readonly [PageId, IconName][] = [
  ["home", "home"],
  ["vocabulary", "book"],
  ["snippets", "snippet"],
  ["styles", "sparkle"],
  ["history", "history"],
];
const BOTTOM: readonly [PageId, IconName][] = [
  ["settings", "settings"],
  ["help", "help"],
  ["account", "account"],
];

export function Sidebar({
  page,
  english,
  onNavigate,
}: {
  page: PageId;
  english: boolean;
  onNavigate: (page: PageId) => void;
}) {
  const texts = textsFor(english);
  const item = ([id, icon]: [PageId, IconName]) => (
    <SidebarItem key={id} active={page === id} icon={icon} onClick={() => onNavigate(id)}>
      {texts.pages[id]}
    </SidebarItem>
  );
  return (
    <nav class="main-sidebar" aria-label={texts.shell.navigation}>
      <img class="sidebar-logo" src={logo} alt={texts.gate.logoAlt} width={28} height={28} />
      <div class="sidebar-group">{TOP.map(item)}</div>
      <div class="sidebar-group sidebar-bottom">{BOTTOM.map(item)}</div>
    </nav>
  );
}
