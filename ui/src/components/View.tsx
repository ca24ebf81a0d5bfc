// The body of the card for the current view.

import type { FlowState } from "../lib/flow";
import { busyText } from "../lib/view";
import type { View as ViewName } from "../lib/view";
import type { Updater } from "../updater";
import type { FlowActions } from "../appFlow";
import { Idle } from "./Idle";
import { Permissions } from "./Permissions";
import { Busy, Loading, Offline, Recording, Settings } from "./Screens";
import { SignIn } from "./SignIn";

interface Props {
  view: ViewName;
  state: FlowState;
  actions: FlowActions;
  updater: Updater;
}

export function View({ view, state, actions, updater }: Props) {
  switch (view) {
    case "loading":
      return <Loading />;
    case "busy":
      return <Busy text={busyText(state.busy ?? "starting")} />;
    case "login":
      return <SignIn signingIn={state.signingIn} onSignIn={actions.signIn} onOpenUrl={actions.openUrl} />;
    case "onboarding":
      return <Permissions onContinue={() => actions.send({ type: "continue" })} />;
    case "recording":
      return <Recording name={state.recordingName} counter={state.counter} onStop={actions.stop} />;
    case "settings":
      return <Settings onBack={() => actions.send({ type: "back" })} />;
    case "offline":
      return <Offline onRetry={actions.checkNetwork} />;
    default:
      return (
        <Idle
          updater={updater}
          name={state.nameField}
          onName={actions.typeName}
          onRecord={actions.record}
          sessions={state.sessions}
          onRetry={actions.retryUploads}
        />
      );
  }
}
