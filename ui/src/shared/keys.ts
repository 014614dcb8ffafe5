// Names of the key codes the settings keep and the label of a shortcut. The codes are the system's
// virtual key codes the back end maps physical keys to; the modifier bits name the Linux keys.
import type { ShortcutBinding } from "../model";
import { textsFor } from "../texts/index";

export const KEY_NAMES: ReadonlyMap<number, string> = new Map([
  [0, "A"],
  [1, "S"],
  [2, "D"],
  [3, "F"],
  [4, "H"],
  [5, "G"],
  [6, "Z"],
  [7, "X"],
  [8, "C"],
  [9, "V"],
  [11, "B"],
  [12, "Q"],
  [13, "W"],
  [14, "E"],
  [15, "R"],
  [16, "Y"],
  [17, "T"],
  [18, "1"],
  [19, "2"],
  [20, "3"],
  [21, "4"],
  [22, "6"],
  [23, "5"],
  [24, "="],
  [25, "9"],
  [26, "7"],
  [27, "-"],
  [28, "8"],
  [29, "0"],
  [30, "]"],
  [31, "O"],
  [32, "U"],
  [33, "["],
  [34, "I"],
  [35, "P"],
  [36, "Return"],
  [37, "L"],
  [38, "J"],
  [39, "'"],
  [40, "K"],
  [41, ";"],
  [42, "\\"],
  [43, ","],
  [44, "/"],
  [45, "N"],
  [46, "M"],
  [47, "."],
  [48, "Tab"],
  [49, "Space"],
  [50, "`"],
  [51, "Delete"],
  [64, "F17"],
  [65, "Numpad ."],
  [67, "Numpad *"],
  [69, "Numpad +"],
  [71, "Clear"],
  [75, "Numpad /"],
  [76, "Numpad Enter"],
  [78, "Numpad -"],
  [79, "F18"],
  [80, "F19"],
  [81, "Numpad ="],
  [82, "Numpad 0"],
  [83, "Numpad 1"],
  [84, "Numpad 2"],
  [85, "Numpad 3"],
  [86, "Numpad 4"],
  [87, "Numpad 5"],
  [88, "Numpad 6"],
  [89, "Numpad 7"],
  [90, "F20"],
  [91, "Numpad 8"],
  [92, "Numpad 9"],
  [96, "F5"],
  [97, "F6"],
  [98, "F7"],
  [99, "F3"],
  [100, "F8"],
  [101, "F9"],
  [103, "F11"],
  [105, "F13"],
  [106, "F16"],
  [107, "F14"],
  [109, "F10"],
  [111, "F12"],
  [113, "F15"],
  [114, "Help"],
  [115, "Home"],
  [116, "Page Up"],
  [117, "Forward Delete"],
  [118, "F4"],
  [119, "End"],
  [120, "F2"],
  [121, "Page Down"],
  [122, "F1"],
  [123, "←"],
  [124, "→"],
  [125, "↓"],
  [126, "↑"],
]);

export function keyName(keyCode: number, english: boolean): string {
  return KEY_NAMES.get(keyCode) ?? textsFor(english).keys.unknownKey(keyCode);
}

// The modifiers set in bit order, then the key, joined with " + ".
export function shortcutLabel(binding: Pick<ShortcutBinding, "keyCode" | "modifiers">, english: boolean): string {
  const names = textsFor(english).keys.modifiers;
  const parts = names.filter((_, bit) => (binding.modifiers & (1 << bit)) !== 0);
  if (binding.keyCode !== null) parts.push(keyName(binding.keyCode, english));
  return parts.join(" + ");
}

export const DEFAULT_HOLD_KEY = "Control_R";

const HOLD_KEY_BASES: Readonly<Record<string, string>> = {
  Control: "Ctrl",
  Alt: "Alt",
  Super: "Super",
  Shift: "Shift",
  Meta: "Meta",
  Hyper: "Hyper",
};

// How the key held to dictate (an X keysym name such as "Control_R") reads: "右 Ctrl" / "Right Ctrl".
export function holdKeyLabel(keysym: string | null | undefined, english: boolean): string {
  const name = keysym?.trim() || DEFAULT_HOLD_KEY;
  const keys = textsFor(english).keys;
  const sided = /^([A-Za-z]+)_([LR])$/.exec(name);
  const base = sided?.[1] ? HOLD_KEY_BASES[sided[1]] : undefined;
  if (sided && base) return `${sided[2] === "L" ? keys.left : keys.right} ${base}`;
  if (name === "ISO_Level3_Shift") return "AltGr";
  return name.replaceAll("_", " ");
}
