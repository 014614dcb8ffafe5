// The Styles screen: a writing style per category and language, and the applications of each category.
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppIdentity, StyleCategory } from "../../model";
import { appKey } from "../../shared/apps";
import { Button, PageHeader } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { Icon } from "../../shared/Icon";
import { useObservable } from "../../shared/observable";
import { STYLE_CATEGORIES } from "../../shared/settings";
import { isEnglish, textsFor } from "../../texts/index";
import { categoryOf, nextTab, selectionKey, shownName, stylesFor } from "./rules";
import { StylesModel } from "./stylesModel";
import "./styles.css";

function AppIcon({ url }: { url: string | null | undefined }) {
  if (url?.startsWith("data:image/")) return <img class="style-app-icon" src={url} alt="" />;
  return (
    <span class="style-app-icon placeholder" aria-hidden="true">
      <Icon name="device" size={16} />
    </span>
  );
}

export function StylesScreen({ uiLanguage }: { uiLanguage: string }) {
  const english = isEnglish(uiLanguage);
  const texts = textsFor(english).styles;
  const [model] = useState(() => new StylesModel(english, uiLanguage));
  const state = useObservable(model);
  const tabs = useRef<(HTMLButtonElement | null)[]>([]);

  useEffect(() => {
    model.start();
    return () => model.leave();
  }, [model]);

  const settings = state.settings;
  const canEdit = model.editable();
  const apps = model.apps();
  const assignments = settings?.appCategoryAssignments ?? [];
  const nameOf = (app: AppIdentity) => shownName(app, state.presentations[appKey(app)], texts.unknownApp);
  const iconOf = (app: AppIdentity) => state.presentations[appKey(app)]?.iconDataUrl;
  const inCategory = apps.filter((app) => categoryOf(assignments, app) === state.category);
  const cards = stylesFor(state.styles, state.language, state.category);
  const cardTexts = textsFor(state.language === "en-US").styles.cards;
  const selected = settings?.styleSelections?.[selectionKey(state.language)]?.[state.category];

  const moveTab = (index: number, key: string) => {
    const next = nextTab(index, key);
    if (next === null) return false;
    const category = STYLE_CATEGORIES[next] as StyleCategory;
    model.selectCategory(category);
    tabs.current[next]?.focus();
    return true;
  };

  return (
    <div class="styles-screen">
      <PageHeader title={texts.title} description={texts.description} />
      {state.error && (
        <div class="alert styles-notice" role="alert">
          <span>{state.error}</span>
          {state.errorKind !== "save" && (
            <Button disabled={state.saving} onClick={() => void model.load()}>
              {texts.retry}
            </Button>
          )}
        </div>
      )}
      {settings?.styleMigrationError && (
        <div class="alert styles-notice" role="alert">
          <span>{texts.migrationFailed}</span>
          <Button disabled={state.saving} onClick={() => void model.load()}>
            {texts.retry}
          </Button>
        </div>
      )}
      {!settings && !state.error && <p class="styles-loading">{texts.loading}</p>}
      {settings && (
        <>
          <div class="styles-bar">
            <div class="styles-tabs" role="tablist" aria-label={texts.categoriesLabel}>
              {STYLE_CATEGORIES.map((category, index) => (
                <button
                  key={category}
                  type="button"
                  role="tab"
                  ref={(element) => {
                    tabs.current[index] = element;
                  }}
                  class={state.category === category ? "styles-tab active" : "styles-tab"}
                  aria-selected={state.category === category}
                  tabIndex={state.category === category ? 0 : -1}
                  onClick={() => model.selectCategory(category)}
                  onKeyDown={(event) => {
                    if (moveTab(index, event.key)) event.preventDefault();
                  }}
                >
                  {texts.categories[category].name}
                </button>
              ))}
            </div>
            <fieldset class="styles-language" aria-label={texts.languageLabel}>
              <legend>{texts.language}</legend>
              {(["zh-CN", "en-US"] as const).map((language) => (
                <button
                  key={language}
                  type="button"
                  class={state.language === language ? "styles-language-option active" : "styles-language-option"}
                  aria-pressed={state.language === language}
                  onClick={() => model.selectLanguage(language)}
                >
                  {language === "zh-CN" ? "中文" : "English"}
                </button>
              ))}
            </fieldset>
          </div>
          <p class="styles-category-description">{texts.categories[state.category].description}</p>

          <section class="styles-section" aria-label={texts.apps}>
            <h2>{texts.apps}</h2>
            <ul class="style-apps">
              {inCategory.map((app) => {
                const name = nameOf(app);
                return (
                  <li key={appKey(app)} class="style-app" title={name} aria-label={name}>
                    <AppIcon url={iconOf(app)} />
                    <span class="style-app-name">{name}</span>
                    <Button
                      variant="ghost"
                      className="icon-button style-app-remove"
                      aria-label={`${texts.delete} ${name}`}
                      disabled={!canEdit}
                      onClick={() => void model.removeApp(app)}
                    >
                      ×
                    </Button>
                  </li>
                );
              })}
              <li>
                <Button className="style-app-add" disabled={!canEdit} onClick={() => model.openAdd()}>
                  <Icon name="plus" size={16} />
                  {texts.addApp}
                </Button>
              </li>
            </ul>
          </section>

          <section class="styles-section" aria-label={texts.writingStyle}>
            <h2>{texts.writingStyle}</h2>
            <div class="style-cards">
              {cards.map((style) => {
                const chosen = style.id === selected;
                const [description, example] = cardTexts[style.category]?.[style.variant] ?? ["", ""];
                return (
                  <button
                    key={style.id}
                    type="button"
                    class={chosen ? "style-card selected" : "style-card"}
                    aria-pressed={chosen}
                    disabled={!canEdit}
                    onClick={() => void model.chooseStyle(style.id)}
                  >
                    <span class="style-card-head">
                      <strong>{style.name}</strong>
                      {style.requiresCloudAi && <span class="style-tag">{texts.cloud}</span>}
                      {chosen && (
                        <span class="style-check" aria-hidden="true">
                          ✓
                        </span>
                      )}
                    </span>
                    <span class="style-card-description">{description}</span>
                    <span class="style-card-example-label">{texts.example}</span>
                    <span class="style-card-example">{example}</span>
                  </button>
                );
              })}
            </div>
          </section>
          {settings.textModel === "disabled" && <p class="styles-note">{texts.textModelOff}</p>}
          {state.status && (
            <p class="styles-status" role="status">
              {state.status}
            </p>
          )}
        </>
      )}

      <Dialog
        open={state.adding}
        title={texts.addApp}
        onClose={() => model.closeAdd()}
        className="style-add-dialog"
        footer={
          <Button disabled={state.saving} onClick={() => model.closeAdd()}>
            {texts.cancel}
          </Button>
        }
      >
        <p class="styles-dialog-text">{texts.addAppText}</p>
        {apps.length === 0 ? (
          <p class="styles-dialog-text">{texts.noApps}</p>
        ) : (
          <ul class="style-add-list">
            {apps.map((app) => {
              const name = nameOf(app);
              const category = categoryOf(assignments, app);
              const here = category === state.category;
              const process = typeof app.processName === "string" ? app.processName : "";
              const where = here
                ? texts.added
                : category
                  ? `${texts.current}${texts.categories[category as StyleCategory]?.name ?? category}`
                  : texts.unassigned;
              return (
                <li key={appKey(app)}>
                  <button
                    type="button"
                    class="style-add-app"
                    disabled={here || !canEdit}
                    onClick={() => void model.addApp(app)}
                  >
                    <AppIcon url={iconOf(app)} />
                    <span class="style-add-app-text">
                      <span>{name}</span>
                      {process && process !== name && <small>{process}</small>}
                    </span>
                    <span class="style-add-app-state">{where}</span>
                    <span aria-hidden="true">{here ? "✓" : "+"}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {state.adding && state.error && (
          <p class="alert" role="alert">
            {state.error}
          </p>
        )}
      </Dialog>
    </div>
  );
}
