import { describe, expect, test } from "vitest";
import type { AppAssignment } from "../model";
import { appKey, assignAppCategory, removeAppAssignment } from "./apps";
import { holdKeyLabel, KEY_NAMES, shortcutLabel } from "./keys";
import { permissionsReady, shortcutListeningReady } from "./permissions";
import { DEFAULT_SETTINGS, defaultStyleSelections, withDefaults } from "./settings";

describe("shortcutLabel", () => {
  test.each([
    { binding: { keyCode: 49, modifiers: 5 }, english: true, label: "Left Ctrl + Left Alt + Space" },
    { binding: { keyCode: 49, modifiers: 4 }, english: false, label: "左 Alt + Space" },
    { binding: { keyCode: null, modifiers: 64 }, english: false, label: "左 Super" },
    {
      binding: { keyCode: null, modifiers: 255 },
      english: true,
      label: "Left Ctrl + Right Ctrl + Left Alt + Right Alt + Left Shift + Right Shift + Left Super + Right Super",
    },
    { binding: { keyCode: 10, modifiers: 0 }, english: true, label: "Key 10" },
    { binding: { keyCode: 200, modifiers: 0 }, english: false, label: "Key 200" },
    { binding: { keyCode: 0, modifiers: 16 }, english: true, label: "Left Shift + A" },
    { binding: { keyCode: 50, modifiers: 0 }, english: true, label: "`" },
    { binding: { keyCode: 42, modifiers: 0 }, english: true, label: "\\" },
  ])("$label", ({ binding, english, label }) => {
    expect(shortcutLabel(binding, english)).toBe(label);
  });

  test("knows 99 key codes", () => {
    expect(KEY_NAMES.size).toBe(99);
  });
});

describe("holdKeyLabel", () => {
  test.each([
    { keysym: "Control_R", english: true, label: "Right Ctrl" },
    { keysym: "Control_R", english: false, label: "右 Ctrl" },
    { keysym: "Super_L", english: true, label: "Left Super" },
    { keysym: "Alt_R", english: false, label: "右 Alt" },
    { keysym: "F13", english: true, label: "F13" },
    { keysym: "ISO_Level3_Shift", english: true, label: "AltGr" },
    { keysym: "Caps_Lock", english: true, label: "Caps Lock" },
    { keysym: null, english: true, label: "Right Ctrl" },
    { keysym: " ", english: false, label: "右 Ctrl" },
  ])("$keysym", ({ keysym, english, label }) => {
    expect(holdKeyLabel(keysym, english)).toBe(label);
  });
});

describe("appKey", () => {
  test.each([
    { app: { bundleId: " Com.Example.Editor ", bundlePath: "/opt/e" }, key: "bundle:com.example.editor" },
    { app: { bundleId: "ÄPP.Ünicode", bundlePath: "" }, key: "bundle:Äpp.Ünicode" },
    {
      app: { bundleId: "   ", bundlePath: " /usr/share/applications/gedit.desktop " },
      key: "path:/usr/share/applications/gedit.desktop",
    },
    { app: { bundleId: null }, key: "path:" },
    { app: {}, key: "path:" },
  ])("$key", ({ app, key }) => {
    expect(appKey(app)).toBe(key);
  });
});

describe("style assignments", () => {
  const editor = { bundleId: "com.example.Editor", displayName: "Editor" };
  const mail = { bundleId: "com.example.mail", displayName: "Mail" };
  const list: AppAssignment[] = [
    { app: editor, category: "work" },
    { app: mail, category: "email" },
  ];

  test("moving an application keeps its stored identity and puts it last", () => {
    const renamed = { bundleId: "COM.EXAMPLE.EDITOR", displayName: "Editor 2" };
    const next = assignAppCategory(list, renamed, "personal");
    expect(next).toEqual([
      { app: mail, category: "email" },
      { app: editor, category: "personal" },
    ]);
    expect(list).toHaveLength(2);
    expect(list[0]?.category).toBe("work");
  });

  test("a new application is appended as given", () => {
    const other = { bundlePath: "/opt/other" };
    expect(assignAppCategory(list, other, "other").at(-1)).toEqual({ app: other, category: "other" });
  });

  test("every entry with the same key goes", () => {
    const doubled = [...list, { app: { bundleId: "com.example.editor " }, category: "other" }];
    expect(removeAppAssignment(doubled, editor)).toEqual([{ app: mail, category: "email" }]);
  });
});

describe("permissions", () => {
  test.each([
    {
      fields: { accessibility: true, inputMonitoringEffective: true, microphone: "granted" as const },
      listening: true,
      ready: true,
    },
    {
      fields: { accessibility: true, inputMonitoringEffective: true, microphone: "unknown" as const },
      listening: true,
      ready: false,
    },
    { fields: { accessibility: true, microphone: "granted" as const }, listening: false, ready: false },
    {
      fields: { accessibility: false, inputMonitoringEffective: true, microphone: "granted" as const },
      listening: false,
      ready: false,
    },
  ])("$fields", ({ fields, listening, ready }) => {
    expect(shortcutListeningReady(fields)).toBe(listening);
    expect(permissionsReady(fields)).toBe(ready);
  });
});

describe("default settings", () => {
  test("every category starts on the natural style of each language", () => {
    expect(defaultStyleSelections()).toEqual({
      zhCn: {
        personal: "style-zh-personal-natural",
        work: "style-zh-work-natural",
        email: "style-zh-email-natural",
        other: "style-zh-other-natural",
      },
      enUs: {
        personal: "style-en-personal-natural",
        work: "style-en-work-natural",
        email: "style-en-email-natural",
        other: "style-en-other-natural",
      },
    });
  });

  test("an answer is laid over the defaults", () => {
    const settings = withDefaults({ revision: 7, textModel: "disabled" });
    expect(settings.revision).toBe(7);
    expect(settings.textModel).toBe("disabled");
    expect(settings.uiLanguage).toBe("zh-CN");
    expect(settings.shortcuts).toEqual(DEFAULT_SETTINGS.shortcuts);
    expect(withDefaults(null)).toEqual(DEFAULT_SETTINGS);
    expect(withDefaults([1, 2])).toEqual(DEFAULT_SETTINGS);
  });
});
