// Event registrations that end together. A registration that resolves after its owner was disposed
// is removed at once.
import { useEffect, useRef } from "preact/hooks";
import { listen } from "../bridge";
import type { BridgeEvent, EventName } from "../events";

export class Subscriptions {
  private readonly removers: (() => void)[] = [];
  private disposed = false;

  add(registration: Promise<() => void>): void {
    registration.then(
      (remove) => {
        if (this.disposed) remove();
        else this.removers.push(remove);
      },
      () => {},
    );
  }

  listen<E extends EventName>(name: E, on: (event: BridgeEvent<E>) => void): void {
    this.add(listen(name, on));
  }

  dispose(): void {
    this.disposed = true;
    for (const remove of this.removers.splice(0)) remove();
  }
}

// Listens to an event while the component is shown; the latest handler is called.
export function useBridgeEvent<E extends EventName>(name: E, on: (event: BridgeEvent<E>) => void): void {
  const handler = useRef(on);
  handler.current = on;
  useEffect(() => {
    const subscriptions = new Subscriptions();
    subscriptions.listen(name, (event) => handler.current(event));
    return () => subscriptions.dispose();
  }, [name]);
}
