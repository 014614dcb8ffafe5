// The Styles screen's state: the settings copy, the styles, the applications and their
// presentations, and the saves of style choices and application assignments. A load counter and a
// presentation counter drop late answers; leaving the screen raises both.
import { invoke, listen } from "../../bridge";
import { errorText } from "../../messages";
import type { AppIdentity, DictationSettings, StyleCategory } from "../../model";
import { assignAppCategory, removeAppAssignment } from "../../shared/apps";
import { Observable } from "../../shared/observable";
import { withDefaults } from "../../shared/settings";
import { textsFor } from "../../texts/index";
import {
  type AppPresentation,
  combinedApps,
  editable,
  newer,
  type StyleLanguage,
  type WritingStyle,
  withStyle,
} from "./rules";

export interface StylesState {
  settings: DictationSettings | null;
  styles: WritingStyle[];
  candidates: AppIdentity[];
  presentations: Record<string, AppPresentation>;
  category: StyleCategory;
  language: StyleLanguage;
  adding: boolean;
  saving: boolean;
  error: string;
  // Which read failed: the settings and styles, or the recent applications.
  errorKind: "load" | "candidates" | "save" | null;
  status: string;
}

export class StylesModel extends Observable<StylesState> {
  private loadCounter = 0;
  private presentationCounter = 0;
  private presentedKey = "";
  private left = false;
  private removeListener: (() => void) | null = null;

  constructor(
    private readonly english: boolean,
    uiLanguage: string,
  ) {
    super({
      settings: null,
      styles: [],
      candidates: [],
      presentations: {},
      category: "personal",
      language: uiLanguage === "en-US" ? "en-US" : "zh-CN",
      adding: false,
      saving: false,
      error: "",
      errorKind: null,
      status: "",
    });
  }

  get texts() {
    return textsFor(this.english).styles;
  }

  start(): void {
    listen("quorvel://settings-changed", ({ payload }) => {
      const copy = this.state.settings;
      if (copy && payload.revision > copy.revision) this.set({ settings: withDefaults(payload) });
    }).then((remove) => {
      if (this.left) remove();
      else this.removeListener = remove;
    });
    void this.load();
  }

  leave(): void {
    this.left = true;
    this.loadCounter++;
    this.presentationCounter++;
    this.removeListener?.();
    this.removeListener = null;
  }

  apps(): AppIdentity[] {
    return combinedApps(this.state.candidates, this.state.settings?.appCategoryAssignments ?? []);
  }

  editable(): boolean {
    return editable(this.state.settings) && !this.state.saving;
  }

  async load(): Promise<void> {
    const token = ++this.loadCounter;
    this.set({ error: "", errorKind: null });
    let settings: DictationSettings;
    let styles: WritingStyle[];
    try {
      const [loaded, listed] = await Promise.all([invoke("get_settings"), invoke("list_writing_styles")]);
      if (token !== this.loadCounter) return;
      const copy = this.state.settings;
      settings = copy && copy.revision > (loaded as DictationSettings).revision ? copy : withDefaults(loaded);
      styles = Array.isArray(listed) ? (listed as WritingStyle[]) : [];
      this.set({ settings, styles });
    } catch {
      if (token === this.loadCounter) this.set({ error: this.texts.loadFailed, errorKind: "load" });
      return;
    }
    this.present();
    try {
      const candidates = await invoke("list_style_app_candidates");
      if (token !== this.loadCounter) return;
      this.set({ candidates: Array.isArray(candidates) ? (candidates as AppIdentity[]) : [] });
      this.present();
    } catch {
      if (token === this.loadCounter) this.set({ error: this.texts.candidatesFailed, errorKind: "candidates" });
    }
  }

  // Asks for the presentations of the combined list whenever it changed and is not empty.
  private present(): void {
    const apps = this.apps();
    const key = JSON.stringify(apps);
    if (apps.length === 0 || key === this.presentedKey) return;
    this.presentedKey = key;
    const token = ++this.presentationCounter;
    invoke("resolve_style_app_presentations", { apps }).then(
      (answer) => {
        if (token !== this.presentationCounter || !Array.isArray(answer)) return;
        const presentations: Record<string, AppPresentation> = {};
        for (const item of answer as AppPresentation[]) {
          if (item && typeof item.stableKey === "string") presentations[item.stableKey] = item;
        }
        this.set({ presentations });
      },
      () => {},
    );
  }

  selectCategory(category: StyleCategory): void {
    this.set({ category });
  }

  selectLanguage(language: StyleLanguage): void {
    this.set({ language });
  }

  openAdd(): void {
    if (this.editable()) this.set({ adding: true });
  }

  closeAdd(): void {
    if (!this.state.saving) this.set({ adding: false });
  }

  chooseStyle(id: string): Promise<boolean> {
    const { settings, language, category } = this.state;
    if (!settings) return Promise.resolve(false);
    return this.save(withStyle(settings, language, category, id));
  }

  removeApp(app: AppIdentity): Promise<boolean> {
    const settings = this.state.settings;
    if (!settings) return Promise.resolve(false);
    return this.save({
      ...settings,
      appCategoryAssignments: removeAppAssignment(settings.appCategoryAssignments, app),
    });
  }

  async addApp(app: AppIdentity): Promise<boolean> {
    const settings = this.state.settings;
    if (!settings) return false;
    const saved = await this.save({
      ...settings,
      appCategoryAssignments: assignAppCategory(settings.appCategoryAssignments, app, this.state.category),
    });
    if (saved && !this.left) this.set({ adding: false });
    return saved;
  }

  private async save(next: DictationSettings): Promise<boolean> {
    if (!this.editable()) return false;
    this.set({ saving: true, error: "", errorKind: null, status: "" });
    try {
      const answer = withDefaults(await invoke("update_settings", { settings: next }));
      if (this.left) return true;
      this.set({ settings: newer(this.state.settings, answer), saving: false, status: this.texts.saved });
      this.present();
      return true;
    } catch (error) {
      if (this.left) return false;
      this.set({ saving: false });
      if (errorText(error).includes("SETTINGS_CHANGED")) {
        await this.load();
        if (!this.left) this.set({ error: this.texts.settingsChanged, errorKind: "save" });
      } else {
        this.set({ error: this.texts.saveFailed, errorKind: "save" });
      }
      return false;
    }
  }
}
