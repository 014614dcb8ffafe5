// Catches any failure while drawing the page and replaces the window with a notice and a restart.
import { Component, type ComponentChildren } from "preact";
import { Button } from "../shared/controls";
import { boundaryTexts } from "../texts/zh";

export class InterfaceErrorBoundary extends Component<{ children?: ComponentChildren }, { failed: boolean }> {
  override state = { failed: false };

  static override getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div class="loading-screen" role="alert">
        <p>{boundaryTexts.text}</p>
        <Button variant="primary" onClick={() => window.location.reload()}>
          {boundaryTexts.restart}
        </Button>
      </div>
    );
  }
}
