// The page's entry: AppShell inside the error boundary, drawn into #root.
import { render } from "preact";
import { AppShell } from "./shell/AppShell";
import { InterfaceErrorBoundary } from "./shell/ErrorBoundary";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/split.css";

const root = document.getElementById("root");
if (root) {
  render(
    <InterfaceErrorBoundary>
      <AppShell />
    </InterfaceErrorBoundary>,
    root,
  );
}
