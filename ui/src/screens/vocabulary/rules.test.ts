import { describe, expect, test } from "vitest";
import { checkDraft, listErrorText, saveRequest } from "./rules";

const repeat = (text: string, count: number) => text.repeat(count);

describe("entry limits", () => {
  // "é" is one code point and two UTF-8 bytes; "😀" one code point, two UTF-16 units and four bytes.
  test.each([
    ["vocabulary", "", "Brindlewave", true, null],
    ["vocabulary", "   ", "Brindlewave", true, null],
    ["vocabulary", "x", "   ", false, null],
    ["vocabulary", repeat("a", 128), "b", true, null],
    ["vocabulary", repeat("a", 129), "b", false, "IMPORT_INVALID_ORIGINAL"],
    ["vocabulary", repeat("😀", 128), "b", false, "IMPORT_VOCABULARY_BYTE_LIMIT"],
    ["vocabulary", repeat("é", 128), "b", true, null],
    ["vocabulary", "a", repeat("b", 129), false, "IMPORT_INVALID_CORRECTION"],
    // The original's message comes before the correction's, and both before the byte limit.
    ["vocabulary", repeat("a", 129), repeat("b", 129), false, "IMPORT_INVALID_ORIGINAL"],
    ["vocabulary", repeat("😀", 100), repeat("b", 129), false, "IMPORT_INVALID_CORRECTION"],
    ["vocabulary", "a\0", "b", false, null],
    ["snippets", "my email", "name@example.com", true, null],
    ["snippets", "  ", "content", false, null],
    ["snippets", "mail", " \n ", false, null],
    ["snippets", repeat("t", 121), "c", false, "IMPORT_INVALID_TRIGGER"],
    ["snippets", repeat("t", 121), repeat("c", 16_001), false, "IMPORT_INVALID_TRIGGER"],
    ["snippets", "t", repeat("c", 16_001), false, "IMPORT_INVALID_CONTENT"],
    ["snippets", "t", repeat("c", 16_000), true, null],
    // Within the code-point limits a snippet stays within its byte limits (four bytes at most per
    // code point); with a NUL it cannot be saved and says nothing.
    ["snippets", "t", repeat("😀", 16_000), true, null],
    ["snippets", repeat("😀", 120), "c", true, null],
    ["snippets", `${repeat("😀", 120)}a`, "c", false, "IMPORT_INVALID_TRIGGER"],
    ["snippets", repeat("é", 120), "c", true, null],
    ["snippets", "t", "c\0", false, null],
  ] as const)("%s %#", (page, title, body, valid, message) => {
    expect(checkDraft(page, { id: null, title, body })).toEqual({ valid, message });
  });

  test("a snippet's content is sent as typed, vocabulary fields trimmed", () => {
    expect(saveRequest("snippets", { id: "a", title: "  mail ", body: "  line\n" })).toEqual({
      id: "a",
      kind: "snippet",
      title: "mail",
      body: "  line\n",
      keyboardEnabled: true,
    });
    expect(saveRequest("vocabulary", { id: null, title: "   ", body: " Brindlewave " })).toEqual({
      id: null,
      kind: "vocabulary",
      title: "",
      body: "Brindlewave",
      keyboardEnabled: false,
    });
  });
});

describe("list operation failures", () => {
  test.each([
    ["LOCAL_ENTRY_CONFLICT", false, "已有相同键的记录，请编辑现有记录。"],
    ["LOCAL_ENTRY_LIMIT_EXCEEDED", true, "The 500-record capacity would be exceeded."],
    ["IMPORT_INVALID_TRIGGER: long", false, "触发短语不能为空且不能超过 120 个字符。"],
    ["LOCAL_ENTRY_INVALID", true, "The operation failed. Try again."],
    ["IMPORT_SOMETHING_NEW", false, "操作失败，请重试。"],
  ])("%s", (error, english, text) => {
    expect(listErrorText(error, english)).toBe(text);
  });

  test("a code of the general catalogue is worded, never shown raw", () => {
    const text = listErrorText("LOCAL_DATA_BUSY", false);
    expect(text.startsWith("操作失败，请重试。")).toBe(true);
    expect(text).not.toContain("LOCAL_DATA_BUSY");
  });
});
