// The interface language and its text table. English exactly when the language is "en-US".
import { en } from "./en";
import { type Texts, zh } from "./zh";

export type { Texts } from "./zh";

export function isEnglish(language: unknown): boolean {
  return language === "en-US";
}

export function textsFor(english: boolean): Texts {
  return english ? en : zh;
}

export function textsOf(language: unknown): Texts {
  return textsFor(isEnglish(language));
}

// The locale used for dates and numbers in that language.
export function localeOf(language: unknown): "zh-CN" | "en-US" {
  return isEnglish(language) ? "en-US" : "zh-CN";
}
