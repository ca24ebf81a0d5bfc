// Keeps a failure to draw one part of the card from blanking the window: the
// part is left out and the error is handed on, to be shown in the banner.

import { Component } from "react";
import type { ErrorInfo, ReactNode } from "react";
import { errorText } from "../bridge";

interface Props {
  /** A new key (the view shown) tries the part again. */
  resetKey: string;
  onError: (text: string) => void;
  fallback?: ReactNode;
  children: ReactNode;
}

interface State {
  failed: boolean;
  key: string;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey === state.key ? null : { failed: false, key: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("the card failed to draw", error, info.componentStack);
    this.props.onError(errorText(error));
  }

  render(): ReactNode {
    return this.state.failed ? (this.props.fallback ?? null) : this.props.children;
  }
}
