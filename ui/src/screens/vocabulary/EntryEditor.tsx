// The editor of one vocabulary pair or snippet: its fields, the first limit it breaks, and Save.
import { useId, useState } from "preact/hooks";
import { Button, TextArea, TextInput } from "../../shared/controls";
import { Dialog } from "../../shared/Dialog";
import { textsFor } from "../../texts/index";
import { checkDraft, type EntryDraft, type LibraryPage, rowMessage, saveRequest } from "./rules";

// An address at a domain kept for documentation.
export const EXAMPLE_EMAIL = "name@example.com";
export const EXAMPLE_ORIGINAL = "brindle wave";
export const EXAMPLE_CORRECTION = "Brindlewave";

export function EntryEditor({
  page,
  english,
  draft: initial,
  listReady,
  saving,
  error,
  onCancel,
  onSave,
}: {
  page: LibraryPage;
  english: boolean;
  draft: EntryDraft;
  listReady: boolean;
  saving: boolean;
  error: string;
  onCancel: () => void;
  onSave: (request: ReturnType<typeof saveRequest>) => void;
}) {
  const texts = textsFor(english).library;
  const [draft, setDraft] = useState(initial);
  const titleId = useId();
  const bodyId = useId();
  const check = checkDraft(page, draft);
  const message = rowMessage(check.message, english);
  const title = draft.id !== null ? texts.edit : texts[page].addTitle;
  // Each input changes the draft as it is then: two inputs before a redraw keep both.
  const typed = (field: "title" | "body") => (event: { currentTarget: { value: string } }) => {
    const value = event.currentTarget.value;
    setDraft((current) => ({ ...current, [field]: value }));
  };
  const close = () => {
    if (!saving) onCancel();
  };
  const vocabulary = page === "vocabulary";
  return (
    <Dialog
      open
      title={title}
      onClose={close}
      className="entry-editor"
      footer={
        <>
          <Button onClick={close} disabled={saving}>
            {texts.cancel}
          </Button>
          <Button
            variant="primary"
            disabled={!listReady || saving || !check.valid}
            onClick={() => onSave(saveRequest(page, draft))}
          >
            {texts.save}
          </Button>
        </>
      }
    >
      <form
        class="entry-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (listReady && !saving && check.valid) onSave(saveRequest(page, draft));
        }}
      >
        <div class="entry-field">
          <label for={titleId}>{vocabulary ? texts.original : `${texts.trigger} *`}</label>
          <TextInput
            id={titleId}
            value={draft.title}
            placeholder={vocabulary ? EXAMPLE_ORIGINAL : texts.triggerPlaceholder}
            onInput={typed("title")}
          />
        </div>
        {vocabulary && (
          <span class="entry-arrow" aria-hidden="true">
            ↓
          </span>
        )}
        <div class="entry-field">
          <label for={bodyId}>{vocabulary ? `${texts.correction} *` : `${texts.content} *`}</label>
          {vocabulary ? (
            <TextInput id={bodyId} value={draft.body} placeholder={EXAMPLE_CORRECTION} onInput={typed("body")} />
          ) : (
            <TextArea
              id={bodyId}
              rows={5}
              value={draft.body}
              placeholder={`${texts.contentPlaceholder}${EXAMPLE_EMAIL}`}
              onInput={typed("body")}
            />
          )}
        </div>
        {message && (
          <p class="entry-limit" role="alert">
            {message}
          </p>
        )}
        {error && (
          <p class="alert" role="alert">
            {error}
          </p>
        )}
      </form>
    </Dialog>
  );
}
