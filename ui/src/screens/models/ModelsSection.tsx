// The Models tab's content on the Settings screen: the model data read while it shows, the pickers
// and the provider forms. The host owns the settings document, its saves and the page error.
import { useEffect, useState } from "preact/hooks";
import type { DictationSettings } from "../../model";
import { ModelsTab } from "./ModelsTab";
import { ModelData } from "./modelData";

export interface ModelsSectionProps {
  settings: DictationSettings;
  english: boolean;
  disabled: boolean;
  onSave: (change: Partial<DictationSettings>) => Promise<boolean>;
  onDocument: (settings: DictationSettings) => void;
  onSaving: (saving: boolean) => void;
  onError: (error: unknown) => void;
}

export function ModelsSection(props: ModelsSectionProps) {
  const [data] = useState(() => new ModelData());
  useEffect(() => {
    data.start();
    return () => data.dispose();
  }, [data]);
  return <ModelsTab {...props} data={data} />;
}
