// Help: three topics, one at a time, and the diagnostics tools, one running at a time.
import { useState } from "preact/hooks";
import { invoke } from "../../bridge";
import type { PageId, Snapshot } from "../../model";
import { Button, PageHeader } from "../../shared/controls";
import { Icon } from "../../shared/Icon";
import { holdKeyLabel } from "../../shared/keys";
import { isEnglish, type Texts, textsOf } from "../../texts/index";
import { permissionStates, TOOLS, TOPICS, type ToolCommand, type TopicId, TUTORIAL_PAGES, toolFeedback } from "./rules";
import "./help.css";

export interface HelpPageProps {
  snapshot: Snapshot;
  uiLanguage: string;
  holdKey: string | null;
  // The dictation shortcut as Settings and Home name it, in the page's language.
  shortcut: string;
  onNavigate: (page: PageId) => void;
}

function HelpPermissions({ texts, snapshot }: { texts: Texts; snapshot: Snapshot }) {
  return (
    <section class="mac-help-detail-section mac-help-permissions">
      <h2>{texts.help.permissionsHeading}</h2>
      <p>{texts.help.permissionsText}</p>
      <ul>
        {permissionStates(texts, snapshot).map((row) => (
          <li key={row.label} class="mac-help-row">
            <span>{row.label}</span>
            <span class="state">{row.state}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function HelpPage({ snapshot, uiLanguage, holdKey, shortcut, onNavigate }: HelpPageProps) {
  const texts = textsOf(uiLanguage);
  const help = texts.help;
  const [topic, setTopic] = useState<TopicId | null>(null);
  const [running, setRunning] = useState<ToolCommand | null>(null);
  const [feedback, setFeedback] = useState("");

  const run = async (command: ToolCommand) => {
    if (running) return;
    setRunning(command);
    setFeedback("");
    let succeeded = true;
    try {
      await invoke(command);
    } catch {
      succeeded = false;
    }
    setFeedback(toolFeedback(texts, command, succeeded));
    setRunning(null);
  };

  const open = (next: TopicId | null) => {
    setTopic(next);
    setFeedback("");
  };

  const settingsButton = <Button onClick={() => onNavigate("settings")}>{help.openSettings}</Button>;
  const feedbackLine = feedback && (
    <p class="mac-help-feedback" role="status">
      {feedback}
    </p>
  );

  if (topic) {
    const info = help.topics[topic];
    return (
      <div class="help-page">
        <PageHeader
          title={info.label}
          description={info.description}
          action={<Button onClick={() => open(null)}>{help.back}</Button>}
        />
        {topic === "quick-start" && (
          <>
            <section class="mac-help-detail-section">
              <h2>{help.shortcutsHeading}</h2>
              <div class="mac-help-row">
                <div>
                  <strong>{help.holdRow}</strong>
                  <p>{help.holdRowText(holdKeyLabel(holdKey, isEnglish(uiLanguage)))}</p>
                </div>
                <kbd>{holdKeyLabel(holdKey, isEnglish(uiLanguage))}</kbd>
              </div>
              <div class="mac-help-row">
                <div>
                  <strong>{help.shortcutRow}</strong>
                  <p>{help.shortcutRowText}</p>
                </div>
                <kbd>{shortcut}</kbd>
              </div>
            </section>
            <HelpPermissions texts={texts} snapshot={snapshot} />
            <p class="mac-help-note">{help.quickStartNote}</p>
            {settingsButton}
          </>
        )}
        {topic === "tutorial" && (
          <section class="mac-help-detail-section">
            <h2>{help.tutorialsHeading}</h2>
            {TUTORIAL_PAGES.map((page) => (
              <button key={page} type="button" class="mac-help-row-button" onClick={() => onNavigate(page)}>
                <span>
                  <strong>{texts.pages[page]}</strong>
                  <span class="hint">{help.tutorialOpen(texts.pages[page])}</span>
                </span>
                <Icon name="chevron" />
              </button>
            ))}
          </section>
        )}
        {topic === "troubleshooting" && (
          <>
            <HelpPermissions texts={texts} snapshot={snapshot} />
            <p class="mac-help-note">{help.troubleshootingNote}</p>
            {settingsButton}
          </>
        )}
        {feedbackLine}
      </div>
    );
  }

  return (
    <div class="help-page">
      <PageHeader title={help.title} description={help.description} />
      <section aria-label={help.topicsHeading}>
        <h2 class="section-heading">{help.topicsHeading}</h2>
        <div class="mac-help-entry-list">
          {TOPICS.map(({ id, icon }) => (
            <button key={id} type="button" class="mac-help-entry" onClick={() => open(id)}>
              <span class="entry-icon">
                <Icon name={icon} />
              </span>
              <span class="entry-text">
                <strong>{help.topics[id].label}</strong>
                <span>{help.topics[id].description}</span>
              </span>
              <Icon name="chevron" />
            </button>
          ))}
        </div>
      </section>
      <section class="mac-help-diagnostics">
        <h2 class="section-heading">{help.diagnosticsHeading}</h2>
        <div class="mac-help-tool-row">
          {settingsButton}
          {TOOLS.map(({ command, label }) => (
            <Button key={command} disabled={running !== null} onClick={() => void run(command)}>
              {help[label]}
            </Button>
          ))}
        </div>
        {running && (
          <p class="mac-help-feedback" role="status">
            {help.working}
          </p>
        )}
        {feedbackLine}
      </section>
    </div>
  );
}
