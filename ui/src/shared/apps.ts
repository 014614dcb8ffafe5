// Application identity keys and the style assignments of applications.
import type { AppAssignment, AppIdentity } from "../model";

function lowerAscii(text: string): string {
  return text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
}

// "bundle:" and the trimmed bundle id with A-Z lowered, else "path:" and the trimmed bundle path.
export function appKey(app: AppIdentity): string {
  const bundleId = (app.bundleId ?? "").trim();
  if (bundleId !== "") return `bundle:${lowerAscii(bundleId)}`;
  return `path:${(app.bundlePath ?? "").trim()}`;
}

// Moves the application to the end of the list with the category; an existing entry keeps its app.
export function assignAppCategory(list: readonly AppAssignment[], app: AppIdentity, category: string): AppAssignment[] {
  const key = appKey(app);
  const existing = list.find((entry) => appKey(entry.app) === key);
  return [...list.filter((entry) => appKey(entry.app) !== key), { app: existing ? existing.app : app, category }];
}

export function removeAppAssignment(list: readonly AppAssignment[], app: AppIdentity): AppAssignment[] {
  const key = appKey(app);
  return list.filter((entry) => appKey(entry.app) !== key);
}
