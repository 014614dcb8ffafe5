// Stands where a screen that is not built yet goes: its title and a line that says it comes later.
import type { PageId } from "../../model";
import { EmptyState, PageHeader } from "../../shared/controls";
import { textsFor } from "../../texts/index";

export function PendingScreen({ page, english }: { page: PageId; english: boolean }) {
  const texts = textsFor(english);
  return (
    <div class="pending-screen">
      <PageHeader title={texts.pages[page]} />
      <EmptyState text={texts.pending.text} />
    </div>
  );
}
