// A piece of screen state kept outside the components (so its rules run without a DOM): the state,
// a change that replaces parts of it, and the watchers told after each change.
import { useEffect, useReducer } from "preact/hooks";

export class Observable<S extends object> {
  private readonly watchers = new Set<() => void>();

  constructor(private current: S) {}

  get state(): S {
    return this.current;
  }

  subscribe(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  protected set(patch: Partial<S> | ((state: S) => Partial<S>)): void {
    const change = typeof patch === "function" ? patch(this.current) : patch;
    this.current = { ...this.current, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}

// Draws the component again whenever the observable changes.
export function useObservable<S extends object>(observable: Observable<S>): S {
  const [, redraw] = useReducer((count: number, _change: null) => count + 1, 0);
  useEffect(() => observable.subscribe(() => redraw(null)), [observable]);
  return observable.state;
}
